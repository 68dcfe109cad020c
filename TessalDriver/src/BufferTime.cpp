#include "ostrel/driver/DriverServiceBase.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace OstrelIot {

// A text is read like std::stoi ("250", " 250ms"); a number, as the
// configuration files and the drivers' defaults hold it, counts as well, so
// that a configured pause is never silently replaced by the default.
std::int32_t readBufferTime(ConfigurationMap const& configuration) {
    constexpr std::int32_t fallback = 100;
    auto const found = configuration.find("bufferTime");
    if (found == configuration.end()) return fallback;
    auto const& value = found->second;
    if (value.isText()) {
        try {
            return std::stoi(value.get<std::string>());
        } catch (std::logic_error const&) {
            return fallback;
        }
    }
    if (value.isNumber()) {
        auto const number = std::trunc(value.get<double>());
        if (std::isfinite(number) && number >= std::numeric_limits<std::int32_t>::min() &&
            number <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(number);
        }
    }
    return fallback;
}

}  // namespace OstrelIot
