#pragma once

#include "ostrel/core/TagEnums.hpp"
#include "ostrel/core/TagParameters.hpp"
#include "ostrel/core/TagValue.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace OstrelIot {

// Range and scaling of a numeric tag.
struct TagDefinitionNumericValues {
    double minInternal = 0;
    double maxInternal = 0;
    double minExternal = 0;
    double maxExternal = 0;
    std::int32_t decimalCount = 0;

    bool operator==(TagDefinitionNumericValues const&) const = default;
};

// Allowed text length of a string tag.
struct TagDefinitionStringValues {
    std::uint32_t minLength = 0;
    std::uint32_t maxLength = 0;

    bool operator==(TagDefinitionStringValues const&) const = default;
};

// One tag of the project.
struct TagDefinition {
    std::string id;
    std::string name;
    std::int32_t designerTagId = -1;
    std::uint32_t arraySize = 0;
    TagType type = TagType::Numeric;
    IOType ioType = IOType::Merker;
    TagValue defaultValue{0.0};
    std::string additionalDriverValue;
    // One value per operator session instead of one global value.
    bool local = false;
    // "Merker" for internal tags, else the driver's service name ("driver-modbus").
    std::string driver = "Merker";
    TagParameters driverParameters;
    std::optional<TagDefinitionNumericValues> numericValue;
    std::optional<TagDefinitionStringValues> stringValue;
    PublishType publishType = PublishType::None;
    std::uint64_t publishInterval = 0;
    std::set<ClientType> clients{ClientType::Cloud};

    bool operator==(TagDefinition const&) const = default;
};

}  // namespace OstrelIot
