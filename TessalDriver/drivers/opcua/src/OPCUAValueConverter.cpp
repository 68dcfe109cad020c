#include "OPCUAValueConverter.hpp"

#include "ostrel/core/NumberFit.hpp"
#include "ostrel/core/StringHelper.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace OstrelIot::DriverOpcua::OPCUAValueConverter {
namespace {

using OpcUa::BuiltinType;
using OpcUa::BuiltinValue;
using OpcUa::Variant;

char const* const TYPE_MISMATCH = "Tried to write numeric variable but type doesn't match";

// A number that the element cannot hold is refused, never stored as another
// one: a plain cast kept the low-order bits (40000 became -25536 in an
// Int16). A fraction is rounded to the nearest whole number, as for every
// element.
template <BuiltinType T>
BuiltinValue<T> toElement(double value) {
    using Element = BuiltinValue<T>;
    if constexpr (T == BuiltinType::Double) {
        return value;
    } else if constexpr (T == BuiltinType::Float) {
        auto const narrowed = narrowToFloat(value);
        if (narrowed.fit != Fit::Exact) throw std::range_error(floatFitFault(narrowed.fit, value));
        return narrowed.held;
    } else {
        auto const narrowed = narrowRounded<Element>(value);
        if (!narrowed.exact()) throw std::range_error(fitFault<Element>(narrowed.fit, value));
        return narrowed.held;
    }
}

// Calls f with the number type as a template argument; false for other types.
template <typename F>
bool withNumberType(BuiltinType type, F&& f) {
    switch (type) {
        case BuiltinType::SByte: f.template operator()<BuiltinType::SByte>(); return true;
        case BuiltinType::Byte: f.template operator()<BuiltinType::Byte>(); return true;
        case BuiltinType::Int16: f.template operator()<BuiltinType::Int16>(); return true;
        case BuiltinType::UInt16: f.template operator()<BuiltinType::UInt16>(); return true;
        case BuiltinType::Int32: f.template operator()<BuiltinType::Int32>(); return true;
        case BuiltinType::UInt32: f.template operator()<BuiltinType::UInt32>(); return true;
        case BuiltinType::Int64: f.template operator()<BuiltinType::Int64>(); return true;
        case BuiltinType::UInt64: f.template operator()<BuiltinType::UInt64>(); return true;
        case BuiltinType::Float: f.template operator()<BuiltinType::Float>(); return true;
        case BuiltinType::Double: f.template operator()<BuiltinType::Double>(); return true;
        default: return false;
    }
}

}  // namespace

::TagValue opcuaVariantToTagValue(Variant const& variant) {
    switch (variant.type()) {
        case BuiltinType::String: {
            auto const& texts = variant.elements<BuiltinType::String>();
            // A tag has no array of texts, so an empty String array reads as the
            // empty text: still a text, so a String tag does not turn numeric.
            if (texts.empty()) return ::TagValue(std::string());
            // A String is UTF-8 by the protocol; bytes that are not read as
            // U+FFFD, so the text is not shown without a value.
            return ::TagValue(deviceUtf8(texts.front()));
        }
        case BuiltinType::Boolean: {
            auto const& flags = variant.elements<BuiltinType::Boolean>();
            if (variant.isScalar()) return ::TagValue(static_cast<bool>(flags.front()));
            return ::TagValue(std::vector<bool>(flags.begin(), flags.end()));
        }
        default: break;
    }
    ::TagValue result;
    withNumberType(variant.type(), [&]<BuiltinType T>() {
        auto const& elements = variant.elements<T>();
        if (variant.isScalar()) {
            result = ::TagValue(static_cast<double>(elements.front()));
            return;
        }
        std::vector<double> numbers;
        numbers.reserve(elements.size());
        for (auto const element : elements) numbers.push_back(static_cast<double>(element));
        result = ::TagValue(std::move(numbers));
    });
    return result;
}

Variant numberToScalar(BuiltinType type, double value) {
    Variant result;
    if (!withNumberType(type, [&]<BuiltinType T>() { result = Variant::scalar<T>(toElement<T>(value)); })) {
        throw std::runtime_error(TYPE_MISMATCH);
    }
    return result;
}

Variant numberToSingleElementArray(BuiltinType type, double value) {
    Variant result;
    if (!withNumberType(type, [&]<BuiltinType T>() {
            result = Variant::array<T>(std::vector<BuiltinValue<T>>{toElement<T>(value)});
        })) {
        throw std::runtime_error(TYPE_MISMATCH);
    }
    return result;
}

void setDoubleValueInOpcuaVariant(double value, BuiltinType type, Variant& variant, std::int32_t index) {
    if (static_cast<std::uint32_t>(index) >= variant.arrayLength()) {
        throw std::out_of_range("view_interface::at");
    }
    // The type was read apart from the array: an element is never written
    // with another type's size.
    if (variant.type() != type) throw std::runtime_error(TYPE_MISMATCH);
    if (!withNumberType(type, [&]<BuiltinType T>() {
            variant.elements<T>()[static_cast<std::size_t>(index)] = toElement<T>(value);
        })) {
        throw std::runtime_error(TYPE_MISMATCH);
    }
}

}  // namespace OstrelIot::DriverOpcua::OPCUAValueConverter
