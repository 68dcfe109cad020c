#pragma once

#include "ModbusTypes.hpp"

#include <cstdint>
#include <vector>

namespace OstrelIot::DriverModbus {

// Where the bytes of a value lie in 16-bit registers, by a connection's
// byte-order options. A register is its 16-bit number as libmodbus delivers
// it: on the wire its high-order byte comes first.
//
// 8-bit types read the registers as a byte sequence, register k giving bytes
// 2k (low-order) and 2k+1 (high-order), or the other way round with
// swapBytesInt8. 32- and 64-bit types take the registers' bytes in wire
// order, the last register first with swapWords, and reverse all bytes with
// swapBytes; writing uses the same steps, so a value written and read back
// with the same options is the same value.
struct RegisterLayout {
    bool swapBytes = false;
    bool swapBytesInt8 = false;
    bool swapWords = false;

    // n elements of a type, beginning at register `offset` of the words.
    // Fails with "Illegal Data type!" for an unknown type and with
    // std::out_of_range when the words are too few.
    std::vector<double> decode(std::vector<std::uint16_t> const& words, std::size_t offset, DataType type, int n) const;
    // The same into room for n values, so that a single value needs no
    // allocation.
    void decodeInto(std::vector<std::uint16_t> const& words, std::size_t offset, DataType type, int n,
                    double* out) const;
    // The registers of one element of a 16-, 32- or 64-bit type. An integer
    // type takes the value's whole part; a value it cannot hold (past its
    // range, NaN) or one past the float's range for Float32 is refused with
    // std::range_error.

    std::vector<std::uint16_t> encode(double value, DataType type) const;
    // The register with one of its two bytes of the 8-bit sequence replaced:
    // the byte at an even position of the sequence, or at an odd one.
    std::uint16_t replaceByte(std::uint16_t word, bool evenPosition, std::uint8_t byte) const;
    // Register offset and bit number (from the least significant bit of the
    // register value) of bit `position` counted across registers.
    std::pair<int, int> bitPosition(int position) const;
};

// The byte of one element of an 8-bit type: the value's whole part, refused
// with std::range_error when the type cannot hold it.
std::uint8_t byteElement(double value, DataType type);

// Whether an element of the type holds the value, as `encode` and
// `byteElement` take it: std::range_error naming the value and the range
// when it does not, so that a write is refused before any request.
void checkElementFits(double value, DataType type);

}  // namespace OstrelIot::DriverModbus
