#include "StringEncoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace OstrelIot::DriverModbus;
using Words = std::vector<std::uint16_t>;

TEST(StringEncoderTest, Windows1252TextsPackTwoCharactersPerRegisterLowByteFirst) {
    struct Case {
        std::string text;
        Words words;
    };
    // Registers are given as their values: 0x6261 is 62 61 on the wire.
    std::vector<Case> const cases{
        {"abc", {0x6261, 0x0063}},
        {"abcd", {0x6261, 0x6463, 0x0000}},
        {"\xE2\x82\xAC", {0x0080}},              // the euro sign is 0x80 in Windows-1252
        {"\xC3\xA4\xC3\x9F", {0xDFE4, 0x0000}},  // a-umlaut, sharp s
        {"", {0x0000}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StringEncoder::fromUtf8String(c.text, Encoding::Windows1252), c.words);
        EXPECT_EQ(StringEncoder::toUtf8String(c.words, Encoding::Windows1252), c.text);
    }
    // Reading stops at the first zero byte, wherever it lies.
    EXPECT_EQ(StringEncoder::toUtf8String({0x6261, 0x6300, 0x6565}, Encoding::Windows1252), "ab");
    EXPECT_EQ(StringEncoder::toUtf8String({0x6261, 0x6463}, Encoding::Windows1252), "abcd");
    // A byte Windows-1252 leaves undefined ends the text; what came before stays.
    EXPECT_EQ(StringEncoder::toUtf8String({0x8161, 0x0062}, Encoding::Windows1252), "a");
    // Euro signs fill three UTF-8 bytes each: a text made only of them is
    // converted whole.
    EXPECT_EQ(StringEncoder::toUtf8String({0x8080, 0x8080}, Encoding::Windows1252),
              "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
}

TEST(StringEncoderTest, TextsThatCannotBeWrittenAreRefusedWithAClearError) {
    try {
        StringEncoder::fromUtf8String("ab\xE4\xB8\xAD", Encoding::Windows1252);  // U+4E2D
        FAIL() << "no error";
    } catch (std::invalid_argument const& error) {
        EXPECT_STREQ(error.what(), "Text cannot be written in Windows-1252: U+4E2D has no character there");
    }
    EXPECT_THROW(StringEncoder::fromUtf8String("a\xFF", Encoding::Windows1252), std::invalid_argument);
    EXPECT_THROW(StringEncoder::fromUtf8String("a\xC3", Encoding::Utf16), std::invalid_argument);
}

TEST(StringEncoderTest, Utf16TextsTakeOneRegisterPerCodeUnit) {
    EXPECT_EQ(StringEncoder::fromUtf8String("abc", Encoding::Utf16), (Words{0x0061, 0x0062, 0x0063, 0x0000}));
    EXPECT_EQ(StringEncoder::toUtf8String({0x0061, 0x0062, 0x0063, 0x0000, 0x0064}, Encoding::Utf16), "abc");
    // A character beyond the basic plane travels as a surrogate pair.
    Words const pair{0xD83D, 0xDE00, 0x0000};
    EXPECT_EQ(StringEncoder::fromUtf8String("\xF0\x9F\x98\x80", Encoding::Utf16), pair);
    EXPECT_EQ(StringEncoder::toUtf8String(pair, Encoding::Utf16), "\xF0\x9F\x98\x80");
    // A lone surrogate makes the whole text empty.
    EXPECT_EQ(StringEncoder::toUtf8String({0x0061, 0xD800, 0x0000}, Encoding::Utf16), "");
}

TEST(StringEncoderTest, OtherEncodingsAreAnIllegalArgument) {
    for (int const encoding : {0, 3}) {
        try {
            StringEncoder::toUtf8String({0x0061}, static_cast<Encoding>(encoding));
            FAIL() << "no error";
        } catch (std::invalid_argument const& error) {
            EXPECT_STREQ(error.what(), "Illegal argument");
        }
        EXPECT_THROW(StringEncoder::fromUtf8String("a", static_cast<Encoding>(encoding)), std::invalid_argument);
    }
}
