#pragma once

#include "ostrel/core/TagValue.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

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
    // prefix taken) truncated toward zero and reduced to the low bits of T;
    // the default for a missing key, no value, a bool, an unparsable text and
    // anything that is not a finite number within 64-bit range.
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    static T readNumberDefault(ConfigurationMap const& configuration, std::string const& key,
                               T defaultValue) {
        auto const whole = readWholeNumber(configuration, key);
        return whole ? static_cast<T>(*whole) : defaultValue;
    }

    static bool readBoolDefault(ConfigurationMap const& configuration, std::string const& key,
                                bool defaultValue);
    static std::string readStringDefault(ConfigurationMap const& configuration,
                                         std::string const& key, std::string defaultValue);

private:
    static std::optional<std::int64_t> readWholeNumber(ConfigurationMap const& configuration,
                                                       std::string const& key);
};

}  // namespace OstrelIot
