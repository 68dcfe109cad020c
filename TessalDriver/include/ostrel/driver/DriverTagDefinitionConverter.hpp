#pragma once

#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/driver/DriverTagDefinition.hpp"

#include <cstdint>
#include <string>

namespace OstrelIot {

// Between the tag model's definitions and the drivers' view of them.
class DriverTagDefinitionConverter {
public:
    // id, parameters, type, direction and size. A String tag with a maximum
    // length gets that length as its size; an arraySize of 0 is a scalar
    // and becomes 1, as the tag cache holds one element for it.
    static DriverTagDefinition toDriverTagDef(TagDefinition const& definition);
    // An imported tag of that driver, without id (the definition store
    // gives it one) and with equal internal and external ranges, so that an
    // imported tag is not scaled.
    static TagDefinition fromDriverTagDef(DriverTagDefinition const& definition, std::string const& driverName);
    // How many elements the tag's values have: 1 for a String tag or a
    // scalar, else its arraySize.
    static std::uint32_t elementCount(TagDefinition const& definition);
};

}  // namespace OstrelIot
