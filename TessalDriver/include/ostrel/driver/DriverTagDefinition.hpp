#pragma once

#include "ostrel/core/TagParameters.hpp"
#include "ostrel/driver/DriverEnums.hpp"
#include "ostrel/driver/TagValue.hpp"

#include <cstdint>
#include <optional>
#include <string>

// A tag as a driver sees it. The framework fills id, arraySize, parameters,
// type and ioType; a driver's import fills name, parameters, type, range and
// defaultValue.
struct DriverTagDefinition {
    struct Range {
        double min = 0;
        double max = 0;
        std::int32_t decimalCount = 0;
    };

    std::string id;
    std::string name;
    // Number of elements; for a String tag with a maximum length, that
    // length (drivers use it as their length limit).
    std::int32_t arraySize = 1;
    // The parameters of the tag's definition, shared with it rather than
    // copied (see TagParameters).
    OstrelIot::TagParameters parameters;
    TagType type{};
    IOType ioType{};
    std::optional<Range> range;
    TagValue defaultValue;
};
