/*
 * Converts flat JSON objects to configuration maps and back, and reads single settings as whole
 * numbers, booleans or text. The readers look a key up through findValue, which treats a missing
 * key and an entry without a value alike, so both lead to the caller's default or to an empty
 * result. The stored variant decides how a value is interpreted, and nothing here changes the map
 * that is read.
 */
#include "ostrel/core/ConfigurationHelper.hpp"

#include "ostrel/core/NumberText.hpp"
#include "ostrel/core/TagValueConverter.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace OstrelIot {

namespace {

// Doubles in (-2^63 - 1, 2^63) truncate to a signed 64-bit integer without
// undefined behaviour; NaN fails both comparisons.
constexpr double INT64_BOUND = 9223372036854775808.0;

// The range is half open because -2^63 is itself a signed 64-bit value, while 2^63 is one above
// the largest.
bool fitsInt64(double number) { return number >= -INT64_BOUND && number < INT64_BOUND; }

// The returned pointer refers into the map, so it is valid only while that entry stays in place.
TagValue const* findValue(ConfigurationMap const& configuration, std::string const& key) {
    auto const found = configuration.find(key);
    if (found == configuration.end() || !found->second.hasValue) {
        return nullptr;
    }
    return &found->second;
}

}  // namespace

// The comparison is exact and case-sensitive: "yes" reads as true, but "True" and "ON" are not in
// the set and read as false.
std::set<std::string> const ConfigurationHelper::VALID_BOOL_STRINGS{"true", "TRUE", "1", "yes", "on"};

// Anything but an object throws. Null, array and object members are skipped without an error, so
// they do not survive a round trip through configToJson.
ConfigurationMap ConfigurationHelper::jsonToConfig(nlohmann::json const& json) {
    if (!json.is_object()) {
        throw std::runtime_error("Not a valid json object");
    }
    ConfigurationMap configuration;
    for (auto const& [key, member] : json.items()) {
        // A configuration carries only texts, numbers and booleans.
        if (member.is_string() || member.is_number() || member.is_boolean()) {
            configuration.emplace(key, TagValueConverter::fromJson(member));
        }
    }
    return configuration;
}

nlohmann::json ConfigurationHelper::configToJson(ConfigurationMap const& configuration) {
    auto json = nlohmann::json::object();
    for (auto const& [key, entry] : configuration) {
        if (!entry.hasValue) {
            continue;
        }
        // The cases depend on the order of the variant's alternatives: text first, number second,
        // and boolean for the rest. Reordering the variant breaks this switch and the one in
        // readBoolDefault.
        switch (entry.value.index()) {
            case 0: json[key] = std::get<std::string>(entry.value); break;
            case 1: {
                // Whole numbers are written as integers so that ports and
                // counts stay integers in the written files.
                double const number = std::get<double>(entry.value);
                // 502.0 is written as 502, while 2.5 and 1e19 stay floating point. The range check
                // comes first because the cast below it is undefined for a double outside the
                // 64-bit range.
                if (fitsInt64(number) && std::trunc(number) == number) {
                    json[key] = static_cast<std::int64_t>(number);
                } else {
                    json[key] = number;
                }
                break;
            }
            default: json[key] = std::get<bool>(entry.value); break;
        }
    }
    return json;
}

// A fraction is cut towards zero, so 12.9 gives 12 and -3.7 gives -3. An entry that is neither
// number nor text leaves the number empty and gives no result.
std::optional<std::int64_t> ConfigurationHelper::readWholeNumber(ConfigurationMap const& configuration,
                                                                 std::string const& key) {
    TagValue const* entry = findValue(configuration, key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    std::optional<double> number;
    if (entry->isNumber()) {
        number = std::get<double>(entry->value);
    } else if (entry->isText()) {
        number = parseLeadingDouble(std::get<std::string>(entry->value));
    }
    if (!number || !fitsInt64(*number)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*number);
}

// Only logs; using the default is left to the caller. The minimum is signed and the maximum
// unsigned, so a negative lower bound and an upper bound beyond the signed range can both be
// shown.
void ConfigurationHelper::warnOutOfRange(std::string const& key, std::int64_t value, std::int64_t minimum,
                                         std::uint64_t maximum, std::string const& defaultValue,
                                         std::string_view logName) {
    spdlog::warn("{}: Configuration value {} of \"{}\" is outside {} to {}; the default {} is used", logName, value,
                 key, minimum, maximum, defaultValue);
}

// The default applies only when there is no value. Text outside VALID_BOOL_STRINGS gives false
// even if the default is true, and so do zero and negative numbers.
bool ConfigurationHelper::readBoolDefault(ConfigurationMap const& configuration, std::string const& key,
                                          bool defaultValue) {
    TagValue const* entry = findValue(configuration, key);
    if (entry == nullptr) {
        return defaultValue;
    }
    switch (entry->value.index()) {
        case 0: return VALID_BOOL_STRINGS.contains(std::get<std::string>(entry->value));
        case 1: return std::get<double>(entry->value) > 0;
        default: return std::get<bool>(entry->value);
    }
}

std::string ConfigurationHelper::readStringDefault(ConfigurationMap const& configuration, std::string const& key,
                                                   std::string defaultValue) {
    TagValue const* entry = findValue(configuration, key);
    return entry == nullptr ? std::move(defaultValue) : entry->toString();
}

}  // namespace OstrelIot
