#pragma once

#include "ostrel/core/TagValue.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace OstrelIot {

// Reads single entries of a configuration map with defaults and converts
// whole maps to and from JSON objects. The readers never throw: a service must
// start with its defaults rather than fail on a mistyped setting.
class ConfigurationHelper {
public:
    // The only texts read as true, compared byte for byte.
    static std::set<std::string> const VALID_BOOL_STRINGS;

    static ConfigurationMap jsonToConfig(nlohmann::json const& json);
    static nlohmann::json configToJson(ConfigurationMap const& configuration);

    // A number or a numeric text (leading blanks skipped, longest numeric
    // prefix taken) truncated toward zero; the default for a missing key, no
    // value, a bool, an unparsable text and anything that is not a finite
    // number within 64-bit range. A number outside the range of T gives the
    // default and a warning naming the key: cut to the low bits of T, a port
    // of 70000 would silently become 4464.
    template <std::integral T>
    requires(!std::same_as<T, bool>) static T
        readNumberDefault(ConfigurationMap const& configuration, std::string const& key, T defaultValue) {
        return readNumberInRange(configuration, key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 defaultValue);
    }

    // As readNumberDefault; a number below `minimum` or above `maximum`
    // also gives the default, with a warning naming the key on a line that
    // starts with `logName` (the reading service's name).
    template <std::integral T>
    requires(!std::same_as<T, bool>) static T
        readNumberInRange(ConfigurationMap const& configuration, std::string const& key, T minimum, T maximum,
                          T defaultValue, std::string_view logName = "system") {
        auto const whole = readWholeNumber(configuration, key);
        if (!whole) return defaultValue;
        if (!std::in_range<T>(*whole) || static_cast<T>(*whole) < minimum || static_cast<T>(*whole) > maximum) {
            warnOutOfRange(key, *whole, static_cast<std::int64_t>(minimum), static_cast<std::uint64_t>(maximum),
                           std::to_string(defaultValue), logName);
            return defaultValue;
        }
        return static_cast<T>(*whole);
    }

    static bool readBoolDefault(ConfigurationMap const& configuration, std::string const& key, bool defaultValue);
    static std::string readStringDefault(ConfigurationMap const& configuration, std::string const& key,
                                         std::string defaultValue);

private:
    static std::optional<std::int64_t> readWholeNumber(ConfigurationMap const& configuration, std::string const& key);
    static void warnOutOfRange(std::string const& key, std::int64_t value, std::int64_t minimum, std::uint64_t maximum,
                               std::string const& defaultValue, std::string_view logName = "system");
};

}  // namespace OstrelIot
