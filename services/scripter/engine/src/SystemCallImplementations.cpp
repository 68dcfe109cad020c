#include "SystemCallImplementations.hpp"

#include "MathSystemCalls.hpp"

namespace OstrelIot::Scripter::SystemCalls {

std::map<std::string_view, SystemCallPointer> const& implementedSystemCalls() {
    static std::map<std::string_view, SystemCallPointer> const calls = {
        {"Sqrt", &MathSystemCalls::sqrt},
        {"Ln", &MathSystemCalls::ln},
        {"Exp", &MathSystemCalls::exp},
        {"Log", &MathSystemCalls::log},
        {"Pow", &MathSystemCalls::pow},
        {"Abs", &MathSystemCalls::abs},
        {"Sin", &MathSystemCalls::sin},
        {"Cos", &MathSystemCalls::cos},
        {"Tan", &MathSystemCalls::tan},
        {"Arcsin", &MathSystemCalls::arcsin},
        {"Arccos", &MathSystemCalls::arccos},
        {"Arctan", &MathSystemCalls::arctan},
        {"Arctan2", &MathSystemCalls::arctan2},
        {"Sinh", &MathSystemCalls::sinh},
        {"Cosh", &MathSystemCalls::cosh},
        {"Tanh", &MathSystemCalls::tanh},
        {"Random", &MiscSystemCalls::random},
    };
    return calls;
}

}  // namespace OstrelIot::Scripter::SystemCalls
