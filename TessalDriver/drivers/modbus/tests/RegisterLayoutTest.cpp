/*
 * Checks the translation between Modbus registers and the numbers they hold, for elements of 8,
 * 16, 32 and 64 bits. Registers go through decode to doubles, and for the wider types encode has
 * to lead back to the same registers under the same swap flags. 8-bit elements are written through
 * byteElement and replaceByte instead, since two of them share a register. The later tests cover
 * the limits: numbers that do not fit their type, bit addresses beyond one register, unknown types
 * and buffers that end too early.
 */
#include "RegisterLayout.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace OstrelIot::DriverModbus;

namespace {

// The value whose bytes, most significant first, are the given ones.
std::uint64_t fromBytes(std::vector<std::uint8_t> const& bytes) {
    // Each step moves the earlier bytes up by eight bits, so 12 34 gives 0x12 and then 0x1234.
    // Eight bytes fill the value; a ninth would push the first one out. An empty list gives 0.
    std::uint64_t value = 0;
    for (auto const byte : bytes) {
        value = (value << 8) | byte;
    }
    return value;
}

// One row of a swap table: the two flags and the order in which the element's bytes must then be
// taken from the registers.
struct SwapCase {
    bool swapWords;
    bool swapBytes;
    std::vector<std::uint8_t> bytes;  // most significant first
};

}  // namespace

TEST(RegisterLayoutTest, ThirtyTwoBitElementsFollowTheSwapTableAndWriteBackToTheSameRegisters) {
    // Registers 12 34 and 56 78 in wire order.
    std::vector<std::uint16_t> const registers{0x1234, 0x5678};
    // swapWords alone reverses the order of the registers. swapBytes alone reverses all bytes of
    // the element, register order included. With both set the register order is reversed twice and
    // comes out unchanged, which leaves just the two bytes inside each register exchanged: 34 12
    // 78 56.
    std::vector<SwapCase> const cases{
        {false, false, {0x12, 0x34, 0x56, 0x78}},
        {true, false, {0x56, 0x78, 0x12, 0x34}},
        {false, true, {0x78, 0x56, 0x34, 0x12}},
        {true, true, {0x34, 0x12, 0x78, 0x56}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "swapWords " << c.swapWords << " swapBytes " << c.swapBytes);
        // The initialisers are positional: swapBytes, swapBytesInt8, swapWords, which is not the
        // order in SwapCase. All three are flags, so exchanging two would still compile.
        RegisterLayout const layout{c.swapBytes, false, c.swapWords};
        auto const bits = static_cast<std::uint32_t>(fromBytes(c.bytes));

        // A double holds every 32-bit integer exactly, so the comparison needs no tolerance and
        // encode can restore the registers bit for bit.
        auto const unsignedValue = layout.decode(registers, 0, DataType::UInt32, 1);
        EXPECT_EQ(unsignedValue, std::vector<double>{static_cast<double>(bits)});
        EXPECT_EQ(layout.encode(unsignedValue[0], DataType::UInt32), registers);

        auto const signedValue = layout.decode(registers, 0, DataType::Int32, 1);
        EXPECT_EQ(signedValue[0], static_cast<double>(static_cast<std::int32_t>(bits)));
        EXPECT_EQ(layout.encode(signedValue[0], DataType::Int32), registers);

        auto const floatValue = layout.decode(registers, 0, DataType::Float32, 1);
        // bit_cast keeps the bit pattern, where a static_cast would convert the number. None of
        // the four patterns is a NaN, which would compare unequal even to itself.
        EXPECT_EQ(floatValue[0], static_cast<double>(std::bit_cast<float>(bits)));
        EXPECT_EQ(layout.encode(floatValue[0], DataType::Float32), registers);
    }
}

TEST(RegisterLayoutTest, SixtyFourBitElementsFollowTheSwapTableAndWriteBackToTheSameRegisters) {
    // Registers A B, C D, E F, G H with A = 0x3F.
    std::vector<std::uint16_t> const registers{0x3FF1, 0x2233, 0x4455, 0x6677};
    // The letters name the bytes in wire order, so each row below reads as a rearrangement of A to
    // H.
    std::uint8_t const A = 0x3F, B = 0xF1, C = 0x22, D = 0x33, E = 0x44, F = 0x55, G = 0x66, H = 0x77;
    std::vector<SwapCase> const cases{
        {false, false, {A, B, C, D, E, F, G, H}},
        {true, false, {G, H, E, F, C, D, A, B}},
        {false, true, {H, G, F, E, D, C, B, A}},
        {true, true, {B, A, D, C, F, E, H, G}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "swapWords " << c.swapWords << " swapBytes " << c.swapBytes);
        RegisterLayout const layout{c.swapBytes, false, c.swapWords};
        auto const value = layout.decode(registers, 0, DataType::Float64, 1);
        // Comparing the bits rather than the doubles shows exactly which byte landed where.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(value[0]), fromBytes(c.bytes));
        EXPECT_EQ(layout.encode(value[0], DataType::Float64), registers);
    }
}

TEST(RegisterLayoutTest, EightBitElementsReadTheEvenOrOddByteSequence) {
    // Registers 41 42 and 43 44: the byte sequence is 42 41 44 43, or
    // 41 42 43 44 with swapBytesInt8.
    std::vector<std::uint16_t> const registers{0x4142, 0x4344};
    RegisterLayout const plain{};
    RegisterLayout const swapped{false, true, false};
    EXPECT_EQ(plain.decode(registers, 0, DataType::UInt8Even, 4), (std::vector<double>{66, 65, 68, 67}));
    EXPECT_EQ(swapped.decode(registers, 0, DataType::UInt8Even, 4), (std::vector<double>{65, 66, 67, 68}));
    // The odd sequence starts one byte in: 42 is skipped, and 41 44 43 are the three elements left
    // in two registers.
    EXPECT_EQ(plain.decode(registers, 0, DataType::UInt8Odd, 3), (std::vector<double>{65, 68, 67}));
    // swapBytes and swapWords play no part for 8-bit types.
    EXPECT_EQ((RegisterLayout{true, false, true}.decode(registers, 0, DataType::UInt8Even, 2)),
              (std::vector<double>{66, 65}));

    // The low byte FF comes first and the high byte 80 second; the type alone decides between -1,
    // -128 and 255, 128.
    std::vector<std::uint16_t> const signedRegisters{0x80FF};
    EXPECT_EQ(plain.decode(signedRegisters, 0, DataType::Int8Even, 2), (std::vector<double>{-1, -128}));
    EXPECT_EQ(plain.decode(signedRegisters, 0, DataType::UInt8Even, 2), (std::vector<double>{255, 128}));

    // The odd types need a register more for the same count.
    EXPECT_EQ(dataTypeWordLength(DataType::Int8Odd, 2), 2);
    // Two bytes fill one register, but starting one byte in they spill over into a second.
    EXPECT_EQ(dataTypeWordLength(DataType::Int8Even, 2), 1);
    EXPECT_EQ(dataTypeWordLength(DataType::Float64, 3), 12);

    // Replacing the element at an even or odd position of the sequence.
    EXPECT_EQ(plain.replaceByte(0x4142, true, 0x99), 0x4199);
    // The flag is true for an even position. Without swapBytesInt8 the odd position is the high
    // byte, so 41 is replaced and its neighbour 42 has to survive.
    EXPECT_EQ(plain.replaceByte(0x4142, false, 0x99), 0x9942);
    EXPECT_EQ(swapped.replaceByte(0x4142, true, 0x99), 0x9942);
}

TEST(RegisterLayoutTest, SixteenBitElementsAndTheirByteSwap) {
    std::vector<std::uint16_t> const registers{0xFFFE, 0x0102};
    EXPECT_EQ(RegisterLayout{}.decode(registers, 0, DataType::Int16, 2), (std::vector<double>{-2, 258}));
    // The start index counts registers, so 1 skips 0xFFFE.
    EXPECT_EQ(RegisterLayout{}.decode(registers, 1, DataType::UInt16, 1), (std::vector<double>{258}));
    EXPECT_EQ((RegisterLayout{true, false, false}.decode(registers, 0, DataType::UInt16, 2)),
              (std::vector<double>{0xFEFF, 0x0201}));
    EXPECT_EQ((RegisterLayout{true, false, false}.encode(0x0201, DataType::UInt16)),
              (std::vector<std::uint16_t>{0x0102}));
    // The nearest whole number, never the fraction cut off.
    EXPECT_EQ(RegisterLayout{}.encode(-2.9, DataType::Int16), (std::vector<std::uint16_t>{0xFFFD}));
    // Together with -2.9 this rules out both cutting off, which would give -2 there, and rounding
    // down, which would give -3 here.
    EXPECT_EQ(RegisterLayout{}.encode(-2.4, DataType::Int16), (std::vector<std::uint16_t>{0xFFFE}));
    EXPECT_EQ(RegisterLayout{}.encode(12.7, DataType::UInt16), (std::vector<std::uint16_t>{13}));
    EXPECT_EQ(RegisterLayout{}.encode(412.6, DataType::Int32).size(), 2u);
    EXPECT_EQ(RegisterLayout{}.encode(412.6, DataType::Int32), RegisterLayout{}.encode(413, DataType::Int32));
}

// Every register type takes the whole part of a number it holds and refuses
// one it cannot hold, with the value and its range, instead of keeping its
// low-order bits.
TEST(RegisterLayoutTest, ANumberAnElementCannotHoldIsRefused) {
    // NaN compares false with either bound, so a range check alone would not report it; it has a
    // message of its own.
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case {
        DataType type;
        double value;
        char const* refusal;  // empty: written
    };
    // The limits apply to the rounded number: 32767.4 becomes 32767 and fits, 32767.5 becomes
    // 32768 and is refused, though the message shows the value as given. 131073 and 4294967297
    // would both leave a plausible 1 if just their low 16 or 32 bits were kept. Float32 holds
    // infinity itself, but refuses a finite number too large for it.
    Case const cases[] = {
        {DataType::Int8Even, 127, ""},
        {DataType::Int8Even, 128, "128 is outside -128 to 127"},
        {DataType::Int8Odd, -129, "-129 is outside -128 to 127"},
        {DataType::UInt8Even, 255, ""},
        {DataType::UInt8Odd, 256, "256 is outside 0 to 255"},
        {DataType::UInt8Even, -1, "-1 is outside 0 to 255"},
        {DataType::UInt8Even, -0.0, ""},
        {DataType::Int16, 32767, ""},
        {DataType::Int16, -32768, ""},
        {DataType::Int16, 32768, "32768 is outside -32768 to 32767"},
        {DataType::Int16, 40000, "40000 is outside -32768 to 32767"},
        {DataType::Int16, 70000, "70000 is outside -32768 to 32767"},
        {DataType::Int16, 131073, "131073 is outside -32768 to 32767"},
        {DataType::Int16, -32769, "-32769 is outside -32768 to 32767"},
        {DataType::Int16, 2.9, ""},
        {DataType::Int16, 32767.4, ""},
        {DataType::Int16, 32767.5, "32767.5 is outside -32768 to 32767"},
        {DataType::Int16, 1e300, "1e+300 is outside -32768 to 32767"},
        {DataType::Int16, nan, "nan is not a number"},
        {DataType::Int16, inf, "inf is outside -32768 to 32767"},
        {DataType::UInt16, 65535, ""},
        {DataType::UInt16, 65536, "65536 is outside 0 to 65535"},
        {DataType::UInt16, -1, "-1 is outside 0 to 65535"},
        {DataType::Int32, 2147483647, ""},
        {DataType::Int32, 2147483648.0, "2147483648 is outside -2147483648 to 2147483647"},
        {DataType::Int32, -2147483649.0, "-2147483649 is outside -2147483648 to 2147483647"},
        {DataType::UInt32, 4294967295.0, ""},
        {DataType::UInt32, 4294967297.0, "4294967297 is outside 0 to 4294967295"},
        {DataType::UInt32, 9223372036854775808.0, "9.223372036854776e+18 is outside 0 to 4294967295"},
        {DataType::UInt32, 18446744073709551616.0, "1.8446744073709552e+19 is outside 0 to 4294967295"},
        {DataType::UInt32, -inf, "-inf is outside 0 to 4294967295"},
        {DataType::Float32, 3.4e38, ""},
        {DataType::Float32, 1e300, "1e+300 is outside the range of a float"},
        {DataType::Float32, inf, ""},
        {DataType::Float64, 1e300, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(c.type) << " value " << c.value);
        std::string refusal;
        // An exception of another type is not caught here and fails the test.
        try {
            checkElementFits(c.value, c.type);
        } catch (std::range_error const& error) {
            refusal = error.what();
        }
        EXPECT_EQ(refusal, c.refusal);
        // One 8-bit element is half a register, so these types are converted by byteElement
        // instead of encode.
        bool const eightBit = c.type == DataType::Int8Even || c.type == DataType::Int8Odd ||
                              c.type == DataType::UInt8Even || c.type == DataType::UInt8Odd;
        auto const encode = [&] {
            if (eightBit) {
                byteElement(c.value, c.type);
            } else {
                RegisterLayout{}.encode(c.value, c.type);
            }
        };
        // The conversion must agree with checkElementFits: it throws for the same values, so a
        // caller that skips the check still gets no truncated number.
        if (refusal.empty()) {
            EXPECT_NO_THROW(encode());
        } else {
            EXPECT_THROW(encode(), std::range_error);
        }
    }
}

TEST(RegisterLayoutTest, BitsCountOnAcrossRegistersAndSwapBytesMovesThemByEight) {
    // 20 is 16 + 4: register 1, bit 4.
    EXPECT_EQ(RegisterLayout{}.bitPosition(20), std::make_pair(1, 4));
    // swapBytes exchanges the halves of the register, so bit 4 moves up to 12, and bit 9 below
    // moves down to 1. The register index stays.
    EXPECT_EQ((RegisterLayout{true, false, false}.bitPosition(20)), std::make_pair(1, 12));
    EXPECT_EQ((RegisterLayout{true, false, false}.bitPosition(9)), std::make_pair(0, 1));
}

TEST(RegisterLayoutTest, UnknownTypesAndShortBuffersAreRefused) {
    std::vector<std::uint16_t> const registers{1, 2, 3};
    EXPECT_THROW(
        {
            try {
                RegisterLayout{}.decode(registers, 0, static_cast<DataType>(10), 1);
            } catch (std::invalid_argument const& error) {
                EXPECT_STREQ(error.what(), "Illegal Data type!");
                // Rethrown so that EXPECT_THROW still sees the exception after its text has been
                // compared.
                throw;
            }
        },
        std::invalid_argument);
    EXPECT_THROW(dataTypeWordLength(static_cast<DataType>(-1), 1), std::invalid_argument);
    // An Int32 starting at index 2 needs registers 2 and 3, and the buffer ends at 2.
    EXPECT_THROW(RegisterLayout{}.decode(registers, 2, DataType::Int32, 1), std::out_of_range);
}
