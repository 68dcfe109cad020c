/*
 * Translates tag definitions between the tag model and the drivers. Kind and direction cross by
 * number, which the asserts in EnumNumbers.hpp keep in step. Towards the driver the id is set but
 * no name; from the driver it is the reverse, and the caller supplies the driver's name.
 */
#include "ostrel/driver/DriverTagDefinitionConverter.hpp"

#include "ostrel/driver/DriverTagValueConverter.hpp"

#include "EnumNumbers.hpp"

#include <algorithm>
#include <limits>

namespace OstrelIot {

namespace {

std::int32_t toDriverSize(std::uint32_t size) {
    // Capped before the cast, which could otherwise turn negative: 3000000000 becomes 2147483647.
    return static_cast<std::int32_t>(std::min<std::uint32_t>(size, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

DriverTagDefinition DriverTagDefinitionConverter::toDriverTagDef(TagDefinition const& definition) {
    DriverTagDefinition result;
    result.id = definition.id;
    result.parameters = definition.driverParameters;
    result.type = static_cast<::TagType>(definition.type);
    result.ioType = static_cast<::IOType>(definition.ioType);
    // For a text the driver's array size carries the maximum length, not a count; without string
    // settings it falls back to the array size, at least 1.
    if (definition.type == OstrelIot::TagType::String && definition.stringValue) {
        result.arraySize = toDriverSize(definition.stringValue->maxLength);
    } else {
        result.arraySize = toDriverSize(std::max<std::uint32_t>(definition.arraySize, 1));
    }
    return result;
}

TagDefinition DriverTagDefinitionConverter::fromDriverTagDef(DriverTagDefinition const& definition,
                                                             std::string const& driverName) {
    TagDefinition result;
    result.name = definition.name;
    result.driverParameters = definition.parameters;
    result.type = static_cast<OstrelIot::TagType>(definition.type);
    result.ioType = static_cast<OstrelIot::IOType>(definition.ioType);
    result.defaultValue = DriverTagValueConverter::convertTagValue(definition.defaultValue);
    result.driver = driverName;
    // A negative size becomes 0, not a huge unsigned number; elementCount counts 0 as one element.
    result.arraySize = static_cast<std::uint32_t>(std::max(definition.arraySize, 0));
    if (definition.range) {
        // The driver's single range fills both pairs of limits.
        result.numericValue =
            TagDefinitionNumericValues{definition.range->min, definition.range->max, definition.range->min,
                                       definition.range->max, definition.range->decimalCount};
    }
    return result;
}

std::uint32_t DriverTagDefinitionConverter::elementCount(TagDefinition const& definition) {
    if (definition.type == OstrelIot::TagType::String) return 1;
    return std::max<std::uint32_t>(definition.arraySize, 1);
}

}  // namespace OstrelIot
