#include "ostrel/core/NumberFit.hpp"

#include "ostrel/core/LogText.hpp"

#include <fmt/format.h>

namespace OstrelIot {

Narrowed<float> narrowToFloat(double value) {
    if (std::isnan(value)) return {Fit::NotANumber, 0.0F};
    constexpr auto highest = std::numeric_limits<float>::max();
    // Rounding to nearest takes a little more than the largest float to it;
    // whatever the conversion would make infinite does not fit.
    auto const rounded = static_cast<float>(value);
    if (std::isinf(rounded) && !std::isinf(value)) {
        return value < 0 ? Narrowed<float>{Fit::Below, -highest} : Narrowed<float>{Fit::Above, highest};
    }
    return {Fit::Exact, rounded};
}

std::string fitFault(Fit fit, std::string const& valueText, std::string const& lowest,
                     std::string const& highest) {
    switch (fit) {
        case Fit::Exact: return {};
        case Fit::Fraction: return fmt::format("{} is not a whole number", valueText);
        case Fit::NotANumber: return fmt::format("{} is not a number", valueText);
        case Fit::Below:
        case Fit::Above: break;
    }
    return fmt::format("{} is outside {} to {}", valueText, lowest, highest);
}

// The shortest text that reads back as the same double ("70000", "2.9",
// "1e+300", "nan", "-inf").
std::string numberText(double value) { return fmt::format("{}", value); }

std::string numberText(nlohmann::json const& value) {
    if (value.is_number_float()) return numberText(value.get<double>());
    if (value.is_number()) return value.dump();
    // Not a number at all: cut as any outside text in a line or an answer.
    return cutForLog(value.dump());
}

std::string floatFitFault(Fit fit, double value) {
    if (fit == Fit::Below || fit == Fit::Above) {
        return fmt::format("{} is outside the range of a float", numberText(value));
    }
    return fitFault(fit, numberText(value), {}, {});
}

}  // namespace OstrelIot
