#pragma once

#include "ostrel/driver/TagValue.hpp"
#include "ostrel/opcua/BuiltinTypes.hpp"

#include <cstdint>

namespace OstrelIot::DriverOpcua::OPCUAValueConverter {

// Booleans, the ten number types and String become values; every other
// type, and an empty variant, a value without kind. A String array gives
// its first element.
::TagValue opcuaVariantToTagValue(OpcUa::Variant const& variant);

// The number as an element of the given number type: truncated toward zero
// for the integer types, rounded to the nearest float for Float. A number
// the element cannot hold (past its range, NaN, past the float's range) is
// refused with std::range_error naming the value and the range. Throws
// std::runtime_error for a type that is not a number type.
OpcUa::Variant numberToScalar(OpcUa::BuiltinType type, double value);
OpcUa::Variant numberToSingleElementArray(OpcUa::BuiltinType type, double value);

// Puts the number into one element of the variant's array. Throws
// std::out_of_range "view_interface::at" for an index outside the array,
// std::runtime_error when the array's elements are not of that number type,
// std::range_error (the variant unchanged) for a number the element cannot
// hold.
void setDoubleValueInOpcuaVariant(double value, OpcUa::BuiltinType type, OpcUa::Variant& variant, std::int32_t index);

}  // namespace OstrelIot::DriverOpcua::OPCUAValueConverter
