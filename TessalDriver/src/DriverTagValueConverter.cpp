/*
 * Converts values between the driver's and the model's type by the kind they hold. A driver value
 * of no kind becomes an empty model value, whereas a model value of no kind throws, so callers
 * must check first.
 */
#include "ostrel/driver/DriverTagValueConverter.hpp"

#include <stdexcept>

namespace OstrelIot {

TagValue DriverTagValueConverter::convertTagValue(::TagValue const& value) {
    if (value.isBool) return TagValue(value.getBool());
    if (value.isNumber) return TagValue(value.getNumber());
    if (value.isString) return TagValue(value.getString());
    return TagValue();
}

::TagValue DriverTagValueConverter::toDriverTagValue(TagValue const& value) {
    if (value.isText()) return ::TagValue(value.get<std::string>());
    if (value.isNumber()) return ::TagValue(value.get<double>());
    if (value.isBool()) return ::TagValue(value.get<bool>());
    throw std::logic_error("Value is not of the given type");
}

}  // namespace OstrelIot
