/*
 * Converts tag values to the byte layouts of PLC variables and back, chosen by a numeric type
 * code. On the way out, a number is checked for its kind, narrowed to the variable's width and
 * then copied out as bytes, so a refusal is thrown before any bytes exist. On the way in, the
 * value is taken from the start of a fixed buffer and widened to double, or decoded as text up to
 * its terminator. The functions keep no state between calls.
 */
#include "ValueConverter.hpp"

#include "ostrel/core/NumberFit.hpp"
#include "ostrel/core/StringHelper.hpp"

#include <utf8.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace OstrelIot::DriverBrimsetStudio {

namespace {

// The nearest whole number; a number the variable cannot hold is refused,
// never cut to its low-order bytes (40000 written to an INT became -25536).
template <class Integer>
Integer wholeInto(double value) {
    // Rounding comes before the range check: for an 8-bit signed variable -99.6 becomes -100 and
    // passes, while 300 throws.
    auto const narrowed = narrowRounded<Integer>(value);
    if (!narrowed.exact()) throw std::range_error(fitFault<Integer>(narrowed.fit, value));
    return narrowed.held;
}

// Throws when the number does not fit a float, as 1e300 does not, so no infinity is sent in its
// place.
float floatInto(double value) {
    auto const narrowed = narrowToFloat(value);
    if (narrowed.fit != Fit::Exact) throw std::range_error(floatFitFault(narrowed.fit, value));
    return narrowed.held;
}

// `count` must not exceed sizeof(T), since the bytes are taken from a local array of that size.
template <class T>
std::vector<unsigned char> littleEndian(T value, std::size_t count = sizeof(T)) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));  // the controllers are little-endian
    return std::vector<unsigned char>(bytes, bytes + count);
}

template <class T>
T read(ValueConverter::Buffer const& buffer) {
    T value;
    // Copying avoids reading a T through a byte pointer, which alignment and aliasing rules
    // forbid. The widest T used here has 8 bytes, well inside the buffer.
    std::memcpy(&value, buffer.data(), sizeof(T));
    return value;
}

double requireNumber(::TagValue const& value) {
    if (!value.isNumber) throw std::runtime_error("Can not write non numeric value to numeric variable");
    return value.getNumber();
}

}  // namespace

// These are the codes that have a case in both switches below; a new type needs all three places
// changed together.
std::set<std::int32_t> const ValueConverter::SUPPORTED_DATA_TYPES{1, 2,  3,  4,  5,  6,  7,  8,
                                                                  9, 10, 11, 12, 13, 14, 22, 23};

std::vector<unsigned char> ValueConverter::toBuffer(::TagValue const& value, std::int32_t type) {
    switch (type) {
        case 1:
            if (!value.isBool) throw std::runtime_error("Can not write non boolean value to boolean variable");
            return {static_cast<unsigned char>(value.getBool() ? 1 : 0)};
        case 2: return littleEndian(wholeInto<std::int8_t>(requireNumber(value)));
        case 3: return littleEndian(wholeInto<std::int16_t>(requireNumber(value)));
        case 4: return littleEndian(wholeInto<std::int32_t>(requireNumber(value)));
        case 5: return littleEndian(wholeInto<std::int64_t>(requireNumber(value)));
        // Codes that share a width and signedness share a case, here and in fromBuffer.
        case 6:
        case 12: return littleEndian(wholeInto<std::uint8_t>(requireNumber(value)));
        case 7:
        case 13: return littleEndian(wholeInto<std::uint16_t>(requireNumber(value)));
        case 8:
        case 14: return littleEndian(wholeInto<std::uint32_t>(requireNumber(value)));
        case 9: return littleEndian(wholeInto<std::uint64_t>(requireNumber(value)));
        case 10: return littleEndian(floatInto(requireNumber(value)));
        case 11: return littleEndian(requireNumber(value));
        case 22:
        case 23: {
            if (!value.isString) throw std::runtime_error("Can not write non string value to string variable");
            auto const& text = value.getString();
            if (type == 22) {
                // The bytes go out unchecked and unconverted, followed by one zero, so an empty
                // text still writes one byte.
                std::vector<unsigned char> bytes(text.begin(), text.end());
                bytes.push_back(0);
                return bytes;
            }
            std::u16string units;
            try {
                utf8::utf8to16(text.begin(), text.end(), std::back_inserter(units));
            } catch (utf8::exception const&) {
                // Text that is not valid UTF-8 gives an empty vector instead of an exception.
                // Valid text never does, since even an empty one yields its two terminator bytes.
                return {};
            }
            std::vector<unsigned char> bytes;
            bytes.reserve(2 * (units.size() + 1));
            // Low byte first: the euro sign, unit 0x20AC, goes out as AC 20.
            for (char16_t unit : units) {
                bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
                bytes.push_back(static_cast<unsigned char>(unit >> 8));
            }
            bytes.push_back(0);
            bytes.push_back(0);
            return bytes;
        }
        default: throw std::runtime_error("Data type is not supported");
    }
}

::TagValue ValueConverter::fromBuffer(Buffer const& buffer, std::int32_t type) {
    switch (type) {
        case 1: return ::TagValue(buffer[0] != 0);
        case 2: return ::TagValue(static_cast<double>(read<std::int8_t>(buffer)));
        case 3: return ::TagValue(static_cast<double>(read<std::int16_t>(buffer)));
        case 4: return ::TagValue(static_cast<double>(read<std::int32_t>(buffer)));
        // A double holds whole numbers exactly only up to 2^53; larger 64-bit values come back as
        // the nearest double.
        case 5: return ::TagValue(static_cast<double>(read<std::int64_t>(buffer)));
        case 6:
        case 12: return ::TagValue(static_cast<double>(read<std::uint8_t>(buffer)));
        case 7:
        case 13: return ::TagValue(static_cast<double>(read<std::uint16_t>(buffer)));
        case 8:
        case 14: return ::TagValue(static_cast<double>(read<std::uint32_t>(buffer)));
        case 9: return ::TagValue(static_cast<double>(read<std::uint64_t>(buffer)));
        case 10: return ::TagValue(static_cast<double>(read<float>(buffer)));
        case 11: return ::TagValue(read<double>(buffer));
        case 22: {
            auto const* begin = reinterpret_cast<char const*>(buffer.data());
            // Bytes that are no UTF-8 read as U+FFFD: the text goes on.
            return ::TagValue(deviceUtf8(std::string_view(begin, ::strnlen(begin, BUFFER_SIZE))));
        }
        case 23: return wstringBufferToString(buffer);
        default: throw std::runtime_error("Data type is not supported");
    }
}

::TagValue ValueConverter::wstringBufferToString(Buffer const& buffer) {
    std::u16string units;
    // Without a terminator the loop ends after 128 units, the last one taken from bytes 254 and
    // 255.
    for (std::size_t i = 0; i + 1 < BUFFER_SIZE; i += 2) {
        auto const unit = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
        // Only a whole zero unit ends the text; the zero high byte of a plain letter, as in 68 00,
        // does not.
        if (unit == 0) break;
        units.push_back(unit);
    }
    // A lone surrogate reads as U+FFFD and the text goes on.
    return ::TagValue(deviceUtf16ToUtf8(units));
}

}  // namespace OstrelIot::DriverBrimsetStudio
