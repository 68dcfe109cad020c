/*
 * Converts between 16-bit device registers and the double values of numeric tag elements, and
 * finds the register and bit of a Boolean position. Decoding sizes the tag with
 * dataTypeWordLength, checks the buffer, then rebuilds each element's bits; encode runs the same
 * byte and word steps backwards. Three flags steer the order: swapBytesInt8 for 8-bit elements,
 * swapWords for elements of several registers, swapBytes for the rest and for bits. An 8-bit write
 * takes another path, byteElement and then replaceByte on a register already read, because the
 * neighbouring byte must survive.
 */
#include "RegisterLayout.hpp"

#include "ostrel/core/NumberFit.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace OstrelIot::DriverModbus {

namespace {

// Being noreturn, it may end a function that returns a value. The types are cast from numbers, so
// a value outside the enumerators is possible.
[[noreturn]] void illegalDataType() { throw std::invalid_argument("Illegal Data type!"); }

// Asked only for the 8-bit and 16-bit layouts; the wider ones choose their conversion by type.
bool isSigned(DataType type) {
    return type == DataType::Int8Odd || type == DataType::Int8Even || type == DataType::Int16 ||
           type == DataType::Int32;
}

// The element's nearest whole number as the integer of its type, or a
// refusal: a register never takes the low-order bits of a number it cannot
// hold (70000 in an Int16 became 4464 on the device), nor a fraction cut
// off (12.7 became 12).
template <typename Integer>
Integer wholeElement(double value) {
    auto const narrowed = narrowRounded<Integer>(value);
    if (!narrowed.exact()) throw std::range_error(fitFault<Integer>(narrowed.fit, value));
    return narrowed.held;
}

float floatElement(double value) {
    auto const narrowed = narrowToFloat(value);
    if (narrowed.fit != Fit::Exact) throw std::range_error(floatFitFault(narrowed.fit, value));
    return narrowed.held;
}

}  // namespace

// An odd type leaves the first byte position unused, so 2 elements sit at positions 1 and 2 and
// touch 2 registers (2 / 2 + 1), where an even type needs 1. For n = 0 the odd types still give 1.
// A negative n is not caught here; decodeInto clamps it first.
int dataTypeWordLength(DataType type, int n) {
    switch (type) {
        case DataType::Int8Odd:
        case DataType::UInt8Odd: return n / 2 + 1;
        case DataType::Int8Even:
        case DataType::UInt8Even: return (n + 1) / 2;
        case DataType::Int16:
        case DataType::UInt16: return n;
        case DataType::Int32:
        case DataType::UInt32:
        case DataType::Float32: return 2 * n;
        case DataType::Float64: return 4 * n;
    }
    illegalDataType();
}

// A negative n counts as 0 and gives an empty result, provided the buffer passes decodeInto's
// length check.
std::vector<double> RegisterLayout::decode(std::vector<std::uint16_t> const& words, std::size_t offset, DataType type,
                                           int n) const {
    std::vector<double> values(static_cast<std::size_t>(std::max(n, 0)));
    decodeInto(words, offset, type, n, values.data());
    return values;
}

// Writes n doubles from `out` on, which the caller must have room for. The length check comes
// before the first write, so a short buffer leaves `out` untouched.
void RegisterLayout::decodeInto(std::vector<std::uint16_t> const& words, std::size_t offset, DataType type, int n,
                                double* out) const {
    std::size_t const needed = static_cast<std::size_t>(dataTypeWordLength(type, std::max(n, 0)));
    // The offset is compared first because the subtraction is unsigned: an offset past the end
    // would wrap to a huge remainder and pass.
    if (offset > words.size() || words.size() - offset < needed) {
        throw std::out_of_range("Register buffer too short for the tag");
    }
    switch (type) {
        case DataType::Int8Odd:
        case DataType::UInt8Odd:
        case DataType::Int8Even:
        case DataType::UInt8Even: {
            // Odd types count byte positions from 1, so their element 0 shares its register with a
            // byte that is not part of the tag.
            std::size_t const first = (type == DataType::Int8Odd || type == DataType::UInt8Odd) ? 1 : 0;
            for (int i = 0; i < n; ++i) {
                std::size_t const position = first + static_cast<std::size_t>(i);
                std::uint16_t const word = words[offset + position / 2];
                // Without swapBytesInt8 an even position is the low byte: register 0x1234 holds
                // 0x34 at position 0 and 0x12 at position 1. replaceByte must keep to the same
                // rule.
                bool const lowByte = (position % 2 == 0) != swapBytesInt8;
                auto const byte = static_cast<std::uint8_t>(lowByte ? word & 0xFF : word >> 8);
                *out++ =
                    isSigned(type) ? static_cast<double>(static_cast<std::int8_t>(byte)) : static_cast<double>(byte);
            }
            break;
        }
        case DataType::Int16:
        case DataType::UInt16:
            for (int i = 0; i < n; ++i) {
                std::uint16_t word = words[offset + static_cast<std::size_t>(i)];
                if (swapBytes) {
                    word = static_cast<std::uint16_t>((word << 8) | (word >> 8));
                }
                *out++ =
                    isSigned(type) ? static_cast<double>(static_cast<std::int16_t>(word)) : static_cast<double>(word);
            }
            break;
        case DataType::Int32:
        case DataType::UInt32:
        case DataType::Float32:
        case DataType::Float64: {
            std::size_t const registers = type == DataType::Float64 ? 4 : 2;
            for (int i = 0; i < n; ++i) {
                std::size_t const base = offset + static_cast<std::size_t>(i) * registers;
                std::array<std::uint8_t, 8> bytes{};
                for (std::size_t j = 0; j < registers; ++j) {
                    // Without swapWords the first register is the most significant.
                    std::uint16_t const word = words[base + (swapWords ? registers - 1 - j : j)];
                    bytes[2 * j] = static_cast<std::uint8_t>(word >> 8);
                    bytes[2 * j + 1] = static_cast<std::uint8_t>(word & 0xFF);
                }
                // This reverses the whole element, registers included, not the bytes within each
                // one. Registers 0x1234 0x5678 give 0x78563412 with swapBytes alone, 0x56781234
                // with swapWords alone and 0x34127856 with both.
                if (swapBytes) {
                    std::reverse(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(2 * registers));
                }
                std::uint64_t bits = 0;
                for (std::size_t k = 0; k < 2 * registers; ++k) {
                    bits = (bits << 8) | bytes[k];
                }
                switch (type) {
                    case DataType::Int32:
                        *out++ = static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)));
                        break;
                    case DataType::UInt32: *out++ = static_cast<double>(static_cast<std::uint32_t>(bits)); break;
                    case DataType::Float32:
                        *out++ = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
                        break;
                    default: *out++ = std::bit_cast<double>(bits); break;
                }
            }
            break;
        }
        default: illegalDataType();
    }
}

// Gives the registers of one element in device order, such that decodeInto with the same flags
// reads the value back. A value the integer types or Float32 cannot take raises std::range_error
// before any register is built.
std::vector<std::uint16_t> RegisterLayout::encode(double value, DataType type) const {
    switch (type) {
        case DataType::Int16:
        case DataType::UInt16: {
            // The bit_cast keeps the two's complement pattern: -2 becomes 0xFFFE.
            auto word = type == DataType::Int16 ? std::bit_cast<std::uint16_t>(wholeElement<std::int16_t>(value))
                                                : wholeElement<std::uint16_t>(value);
            if (swapBytes) {
                word = static_cast<std::uint16_t>((word << 8) | (word >> 8));
            }
            return {word};
        }
        case DataType::Int32:
        case DataType::UInt32:
        case DataType::Float32:
        case DataType::Float64: {
            std::size_t const registers = type == DataType::Float64 ? 4 : 2;
            std::uint64_t bits = 0;
            if (type == DataType::Float32) {
                bits = std::bit_cast<std::uint32_t>(floatElement(value));
            } else if (type == DataType::Float64) {
                bits = std::bit_cast<std::uint64_t>(value);
            } else if (type == DataType::Int32) {
                bits = std::bit_cast<std::uint32_t>(wholeElement<std::int32_t>(value));
            } else {
                bits = wholeElement<std::uint32_t>(value);
            }
            std::array<std::uint8_t, 8> bytes{};
            for (std::size_t k = 0; k < 2 * registers; ++k) {
                // Fills from the back, so the most significant byte lands at index 0, as
                // decodeInto expects.
                bytes[2 * registers - 1 - k] = static_cast<std::uint8_t>(bits >> (8 * k));
            }
            // The reversal precedes the word placement here and follows it in decodeInto; each
            // undoes the other only in this order.
            if (swapBytes) {
                std::reverse(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(2 * registers));
            }
            std::vector<std::uint16_t> words(registers);
            for (std::size_t j = 0; j < registers; ++j) {
                words[swapWords ? registers - 1 - j : j] =
                    static_cast<std::uint16_t>((bytes[2 * j] << 8) | bytes[2 * j + 1]);
            }
            return words;
        }
        case DataType::Int8Odd:
        case DataType::UInt8Odd:
        case DataType::Int8Even:
        case DataType::UInt8Even:
            // 8-bit elements share their register with a neighbour: the client
            // reads the register and uses replaceByte.
            throw std::logic_error("8-bit elements are written through replaceByte");
    }
    illegalDataType();
}

// The register byte of an 8-bit element, ready for replaceByte; -1 becomes 0xFF.
std::uint8_t byteElement(double value, DataType type) {
    switch (type) {
        case DataType::Int8Odd:
        case DataType::Int8Even: return std::bit_cast<std::uint8_t>(wholeElement<std::int8_t>(value));
        case DataType::UInt8Odd:
        case DataType::UInt8Even: return wholeElement<std::uint8_t>(value);
        default: illegalDataType();
    }
}

// Runs the conversions a write would use and drops their results, so it refuses the same values
// with the same errors. Float64 takes every double.
void checkElementFits(double value, DataType type) {
    switch (type) {
        case DataType::Int8Odd:
        case DataType::UInt8Odd:
        case DataType::Int8Even:
        case DataType::UInt8Even: byteElement(value, type); return;
        case DataType::Int16: wholeElement<std::int16_t>(value); return;
        case DataType::UInt16: wholeElement<std::uint16_t>(value); return;
        case DataType::Int32: wholeElement<std::int32_t>(value); return;
        case DataType::UInt32: wholeElement<std::uint32_t>(value); return;
        case DataType::Float32: floatElement(value); return;
        case DataType::Float64: return;
    }
    illegalDataType();
}

// Puts `byte` into one half of `word` and keeps the other. With 0xAB into 0x1234 and no swap, an
// even position gives 0x12AB, an odd one 0xAB34.
std::uint16_t RegisterLayout::replaceByte(std::uint16_t word, bool evenPosition, std::uint8_t byte) const {
    bool const lowByte = evenPosition != swapBytesInt8;
    if (lowByte) {
        return static_cast<std::uint16_t>((word & 0xFF00) | byte);
    }
    return static_cast<std::uint16_t>((word & 0x00FF) | (byte << 8));
}

// Returns the register index and the bit within it, bit 0 being the lowest position. swapBytes
// exchanges the halves: position 20 is register 1, bit 4, or bit 12 when swapped.
std::pair<int, int> RegisterLayout::bitPosition(int position) const {
    int bit = position % 16;
    if (swapBytes) {
        bit = bit < 8 ? bit + 8 : bit - 8;
    }
    return {position / 16, bit};
}

}  // namespace OstrelIot::DriverModbus
