/*
 * Keeps native functions by their id and runs the one a script call names, turning a parameter
 * exception into an ordinary result.
 */
#include "ostrel/script-engine/FunctionMap.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::Scripter {

void FunctionMap::registerFunction(FunctionDesc desc) {
    auto const key = desc.functionValue;
    // An id registered twice keeps the later function.
    functions.insert_or_assign(key, std::move(desc));
}

SystemCallValue FunctionMap::run(std::uint32_t functionValue, SystemCallValues& values) const {
    auto const found = functions.find(functionValue);
    if (found == functions.end() || !found->second.callable) {
        spdlog::warn("scripter: missed registered native function {}", functionValue);
        return std::nullopt;
    }
    // Only the parameter exception becomes a result; others leave run and reach the native
    // handler's guard.
    try {
        return found->second.callable(values);
    } catch (SystemCalls::SystemCallParameterException const& error) {
        spdlog::error("scripter: error running function {}. {}", found->second.name, error.what());
        return SystemCallVariant{error.value};
    }
}

}  // namespace OstrelIot::Scripter
