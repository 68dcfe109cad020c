// The PLC's value layouts by type code, both ways.
#include "ValueConverter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using OstrelIot::DriverBrimsetStudio::ValueConverter;
using Bytes = std::vector<unsigned char>;

// Zeroes the whole buffer first, so a row that gives only the leading bytes is followed by zeros.
// std::copy does not check the length: a row must not be longer than the buffer's 256 bytes.
ValueConverter::Buffer bufferOf(Bytes const& bytes) {
    ValueConverter::Buffer buffer{};
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return buffer;
}

// The value's bytes in the host's own order. The rows spelled out by hand are little-endian, such
// as FD FF for -3, so both kinds of row agree on a little-endian host.
template <class T>
Bytes bytesOf(T value) {
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// Numbers round to the nearest whole number rather than being cut: -2.9 becomes -3 (FD FF) and
// -2.4 becomes -2 (FE FF). A text for type 23 becomes UTF-16 with a two-byte terminator, so the
// euro sign U+20AC is stored as AC 20. Text that is no valid UTF-8 gives no bytes, not even the
// terminator, which sets it apart from the empty text's 0, 0.
TEST(ValueConverterTest, EveryTypeCodeWritesItsLayout) {
    struct Case {
        TagValue value;
        std::int32_t type;
        Bytes bytes;
    };
    for (auto const& [value, type, bytes] : std::vector<Case>{
             {TagValue(true), 1, {1}},
             {TagValue(false), 1, {0}},
             {TagValue(-128.0), 2, {0x80}},
             {TagValue(-2.9), 3, {0xFD, 0xFF}},
             {TagValue(-2.4), 3, {0xFE, 0xFF}},
             {TagValue(2147483647.0), 4, {0xFF, 0xFF, 0xFF, 0x7F}},
             {TagValue(-5.0), 5, bytesOf<std::int64_t>(-5)},
             {TagValue(-0.0), 6, {0}},
             {TagValue(255.0), 12, {0xFF}},
             {TagValue(65535.0), 7, {0xFF, 0xFF}},
             {TagValue(4294967295.0), 14, {0xFF, 0xFF, 0xFF, 0xFF}},
             {TagValue(7.0), 9, bytesOf<std::uint64_t>(7)},
             {TagValue(1.5), 10, bytesOf(1.5f)},
             {TagValue(0.1), 11, bytesOf(0.1)},
             {TagValue("ab"), 22, {'a', 'b', 0}},
             {TagValue(""), 22, {0}},
             {TagValue(""), 23, {0, 0}},
             {TagValue("a\xE2\x82\xAC"), 23, {'a', 0, 0xAC, 0x20, 0, 0}},
             {TagValue("\xFF"), 23, {}},
         }) {
        // Comparing the vectors also checks the length, so a type that wrote its value in too many
        // bytes would fail here.
        EXPECT_EQ(ValueConverter::toBuffer(value, type), bytes) << "type " << type;
    }
}

// Two rows sit just past the 64-bit ranges: 2^63 for type 5 and 2^64 for type 9. A double cannot
// hold 2^63 - 1, which rounds up to 2^63, so a plain "greater than the maximum" comparison in
// doubles would let that value through.
TEST(ValueConverterTest, AValueOfTheWrongKindIsRefusedWithTheVariablesKind) {
    struct Case {
        TagValue value;
        std::int32_t type;
        std::string error;
    };
    for (auto const& [value, type, error] : std::vector<Case>{
             {TagValue(1.0), 1, "Can not write non boolean value to boolean variable"},
             {TagValue("1"), 4, "Can not write non numeric value to numeric variable"},
             {TagValue(true), 14, "Can not write non numeric value to numeric variable"},
             {TagValue(1.0), 22, "Can not write non string value to string variable"},
             {TagValue(1.0), 23, "Can not write non string value to string variable"},
             {TagValue(1.0), 15, "Data type is not supported"},
             // A number the variable cannot hold, never its low-order bytes.
             {TagValue(300.0), 2, "300 is outside -128 to 127"},
             {TagValue(40000.0), 3, "40000 is outside -32768 to 32767"},
             {TagValue(1e12), 4, "1000000000000 is outside -2147483648 to 2147483647"},
             {TagValue(9223372036854775808.0), 5,
              "9.223372036854776e+18 is outside -9223372036854775808 to 9223372036854775807"},
             {TagValue(-1.0), 6, "-1 is outside 0 to 255"},
             {TagValue(258.0), 12, "258 is outside 0 to 255"},
             {TagValue(65537.0), 7, "65537 is outside 0 to 65535"},
             {TagValue(4294967297.0), 14, "4294967297 is outside 0 to 4294967295"},
             {TagValue(18446744073709551616.0), 9, "1.8446744073709552e+19 is outside 0 to 18446744073709551615"},
             {TagValue(std::numeric_limits<double>::quiet_NaN()), 8, "nan is not a number"},
             {TagValue(std::numeric_limits<double>::infinity()), 13, "inf is outside 0 to 65535"},
             {TagValue(1e300), 10, "1e+300 is outside the range of a float"},
         }) {
        // A row that does not throw is recorded and the loop goes on, so one run shows every
        // accepted value. An exception that is no std::runtime_error leaves the loop and fails the
        // test at once.
        try {
            ValueConverter::toBuffer(value, type);
            ADD_FAILURE() << "type " << type << " took the value";
        } catch (std::runtime_error const& thrown) {
            EXPECT_EQ(thrown.what(), error) << "type " << type;
        }
    }
}

// The same bytes read differently by type code: FF is -1 as type 2 but 255 as types 6 and 12. The
// expected numbers, among them 2^63 and -2^40, are exact in a double, so they can be compared
// without a tolerance.
TEST(ValueConverterTest, EveryTypeCodeReadsItsLayout) {
    struct Case {
        Bytes bytes;
        std::int32_t type;
        double number;
    };
    for (auto const& [bytes, type, number] : std::vector<Case>{
             {{0xFF}, 2, -1},
             {{0xFE, 0xFF}, 3, -2},
             {bytesOf<std::int32_t>(-70000), 4, -70000},
             {bytesOf<std::int64_t>(-(1LL << 40)), 5, -1099511627776.0},
             {{0xFF}, 6, 255},
             {{0xFF}, 12, 255},
             {{0xFF, 0xFF}, 7, 65535},
             {{0xFF, 0xFF}, 13, 65535},
             {{0xFF, 0xFF, 0xFF, 0xFF}, 8, 4294967295.0},
             {{0xFF, 0xFF, 0xFF, 0xFF}, 14, 4294967295.0},
             {bytesOf<std::uint64_t>(1ULL << 63), 9, 9223372036854775808.0},
             {bytesOf(2.5f), 10, 2.5},
             {bytesOf(-0.25), 11, -0.25},
         }) {
        auto const value = ValueConverter::fromBuffer(bufferOf(bytes), type);
        ASSERT_TRUE(value.isNumber) << "type " << type;
        EXPECT_EQ(value.getNumber(), number) << "type " << type;
    }
    // A byte of 2 reads as true as well, so reading is wider than writing, which stores 1 for
    // true.
    EXPECT_TRUE(ValueConverter::fromBuffer(bufferOf({2}), 1).getBool());
    EXPECT_FALSE(ValueConverter::fromBuffer(bufferOf({0}), 1).getBool());
    // The bytes after the terminator must not reach the text. In the wide row the zero byte after
    // 'h' is half of a unit and must not end it; only a whole zero unit does.
    EXPECT_EQ(ValueConverter::fromBuffer(bufferOf({'h', 'i', 0, 'x'}), 22).getString(), "hi");
    EXPECT_EQ(ValueConverter::fromBuffer(bufferOf({'h', 0, 0xAC, 0x20, 0, 0, 'x', 0}), 23).getString(),
              "h\xE2\x82\xAC");
}

TEST(ValueConverterTest, TextsWithoutTerminatorTakeTheWholeBuffer) {
    ValueConverter::Buffer full{};
    full.fill('a');
    EXPECT_EQ(ValueConverter::fromBuffer(full, 22).getString(), std::string(256, 'a'));
    // 128 units of "aa" (0x6161), each one character of three UTF-8 bytes.
    EXPECT_EQ(ValueConverter::fromBuffer(full, 23).getString().size(), 128u * 3);

    // A lead surrogate as the buffer's last unit has no partner.
    ValueConverter::Buffer endsInLead = full;
    // Little-endian 00 D8 is the unit D800, the last of 128. The text must end with U+6161 (E6 85
    // A1) and then U+FFFD, without a look past the buffer for the other half.
    endsInLead[254] = 0x00;
    endsInLead[255] = 0xD8;
    EXPECT_TRUE(ValueConverter::fromBuffer(endsInLead, 23).getString().ends_with("\xE6\x85\xA1\xEF\xBF\xBD"));
}

// A lone half of a surrogate pair reads as U+FFFD and the text goes on: a
// runtime's text is never shown shorter, or without a value, for it.
TEST(ValueConverterTest, ALoneSurrogateInAWideTextReadsAsTheReplacementCharacter) {
    std::string const replacement = "\xEF\xBF\xBD";
    // In the third row the first DBFF is followed by another lead, so it alone is replaced; the
    // second pairs with DC00 to U+10FC00 (F4 8F B0 80). A decoder that dropped both units after
    // the failed pair would lose that character. The last row is a proper pair, D83D DE00, and
    // reads as U+1F600.
    for (auto const& [bytes, text] : std::vector<std::pair<std::vector<std::uint8_t>, std::string>>{
             {{0x00, 0xD8, 0, 0}, replacement},
             {{0x00, 0xD8, 'A', 0, 0xFF, 0xDF, 'B', 0, 0, 0}, replacement + "A" + replacement + "B"},
             {{'A', 0, 0xFF, 0xDB, 0xFF, 0xDB, 0x00, 0xDC, 0, 0}, "A" + replacement + "\xF4\x8F\xB0\x80"},
             {{0x3D, 0xD8, 0x00, 0xDE, 0, 0}, "\xF0\x9F\x98\x80"},
         }) {
        auto const value = ValueConverter::fromBuffer(bufferOf(bytes), 23);
        ASSERT_TRUE(value.isString);
        EXPECT_EQ(value.getString(), text);
    }
    // A byte string's bytes that are no UTF-8 likewise.
    auto const bytes = ValueConverter::fromBuffer(bufferOf({'G', 0xFC, 'n', 0xC3, 0xA9, 0}), 22);
    ASSERT_TRUE(bytes.isString);
    // FC is replaced by one character and the 'n' after it is kept, while the valid pair C3 A9
    // passes unchanged.
    EXPECT_EQ(bytes.getString(), "G" + replacement + "n\xC3\xA9");
}

}  // namespace
