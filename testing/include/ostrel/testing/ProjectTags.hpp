#pragma once

// Tags of the engineering tool's "Tags.json" for tests that give a project
// their own tags.

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace OstrelIot::Testing {

// The value limits of a test tag: equal internal and external ranges, so
// values reach the tag unscaled.
struct TestTagLimits {
    double range = 100000;
    int maxLength = 8;
};

// A tag of the engineering tool's "Tags.json" on a driver; its id at runtime
// is the type digit and the file index ("2_3").
inline nlohmann::json driverTag(std::string const& type, int fileIndex, std::string const& name,
                                std::string const& ioType, std::string const& driverId,
                                std::vector<std::pair<std::string, std::string>> const& parameters, int fieldSize = 1,
                                TestTagLimits const& limits = {}) {
    nlohmann::json entry{{"Type", type},   {"FileIndex", fileIndex},      {"UniqueId", 3000 + fileIndex},
                         {"Name", name},   {"FieldSize", fieldSize},      {"IOType", ioType},
                         {"Global", true}, {"Driver", {{"ID", driverId}}}};
    for (std::size_t i = 0; i < 5; ++i) {
        entry["ParamValueName" + std::to_string(i)] = i < parameters.size() ? parameters[i].first : "";
        entry["ParamValue" + std::to_string(i)] = i < parameters.size() ? parameters[i].second : "";
    }
    if (type == "Numeric") {
        entry["NumericValues"] = {{"DefaultValue", 0},         {"MinIntern", -limits.range},
                                  {"MaxIntern", limits.range}, {"MinExtern", -limits.range},
                                  {"MaxExtern", limits.range}, {"DecimalCount", 2}};
    } else if (type == "String") {
        entry["StringValues"] = {
            {"DefaultValue", {{"DefaultValue", {{"Value", ""}}}}}, {"MinLength", 0}, {"MaxLength", limits.maxLength}};
    } else {
        entry["BooleanValues"] = {{"DefaultValue", false}};
    }
    return entry;
}

}  // namespace OstrelIot::Testing
