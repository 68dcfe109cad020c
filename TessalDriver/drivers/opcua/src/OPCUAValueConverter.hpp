#pragma once

#include "ostrel/driver/TagValue.hpp"
#include "ostrel/opcua/BuiltinTypes.hpp"

#include <cstdint>

namespace OstrelIot::DriverOpcua::OPCUAValueConverter {

// Booleans, the ten number types and String become values; every other
// type, and an empty variant, a value without kind. A String array gives
// its first element.
::TagValue opcuaVariantToTagValue(OpcUa::Variant const& variant);

// The number as an element of the given number type: truncated toward zero,
// the 8- and 16-bit types keep the low bits of the 32-bit result, the 32-
// and 64-bit types saturate, NaN gives 0. Throws std::runtime_error for a
// type that is not a number type.
OpcUa::Variant numberToScalar(OpcUa::BuiltinType type, double value);
OpcUa::Variant numberToSingleElementArray(OpcUa::BuiltinType type, double value);

// Puts the number into one element of the variant's array. Throws
// std::out_of_range "view_interface::at" for an index outside the array,
// std::runtime_error when the array's elements are not of that number type.
void setDoubleValueInOpcuaVariant(double value, OpcUa::BuiltinType type, OpcUa::Variant& variant, std::int32_t index);

}  // namespace OstrelIot::DriverOpcua::OPCUAValueConverter
