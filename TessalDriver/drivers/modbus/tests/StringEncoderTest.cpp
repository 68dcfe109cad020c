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
    // A byte Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) is
    // shown as U+FFFD, and the text goes on after it.
    std::string const replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(StringEncoder::toUtf8String({0x8161, 0x0062}, Encoding::Windows1252), "a" + replacement + "b");
    EXPECT_EQ(StringEncoder::toUtf8String({0x4241, 0x8143, 0x4544, 0x0000}, Encoding::Windows1252),
              "ABC" + replacement + "DE");
    EXPECT_EQ(StringEncoder::toUtf8String({0x8181, 0x9D8D, 0x8F90, 0x0041}, Encoding::Windows1252),
              replacement + replacement + replacement + replacement + replacement + replacement + "A");
    // Beside the defined bytes around them.
    EXPECT_EQ(StringEncoder::toUtf8String({0x9D80, 0xC4FF}, Encoding::Windows1252),
              "\xE2\x82\xAC" + replacement + "\xC3\xBF\xC3\x84");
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
    // A lone half of a surrogate pair is shown as U+FFFD; the rest is kept.
    std::string const replacement = "\xEF\xBF\xBD";
    struct Case {
        Words words;
        std::string text;
    };
    std::vector<Case> const cases{
        {{0x0061, 0xD800, 0x0000}, "a" + replacement},
        {{0xD800, 0x0041, 0xDFFF, 0x0000}, replacement + "A" + replacement},
        {{0xDE00, 0xD83D, 0x0042}, replacement + replacement + "B"},  // a pair in the wrong order
        {{0xD83D, 0xD83D, 0xDE00}, replacement + "\xF0\x9F\x98\x80"},
        {{0x0041, 0xDBFF}, "A" + replacement},  // a lead surrogate as the last register
    };
    for (auto const& c : cases) EXPECT_EQ(StringEncoder::toUtf8String(c.words, Encoding::Utf16), c.text);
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
