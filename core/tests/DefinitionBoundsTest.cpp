/*
 * Checks the limits that tag and logger definitions must keep before they are used, mostly just
 * below, at and just above each limit. DefinitionBounds::fault answers with an empty text for an
 * accepted definition and with the reason otherwise, while require turns the same verdict into an
 * exception. TagTextBounds measures default and written texts against the tag's length. One test
 * starts from the designer's JSON, because the converter's arithmetic decides which scan rate the
 * limit gets to see.
 */
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/TagTextBounds.hpp"
#include "ostrel/core/TessalWebLoggerDefinitionConverter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace OstrelIot;

// Sizes 0 and 1 both mean a single element. The count is not capped at the limit: a refused size
// of 4294967295 is still reported in full.
TEST(DefinitionBounds, ArraySizeAtBelowAndAboveItsLimit) {
    struct Case {
        std::uint32_t arraySize;
        bool accepted;
        std::uint64_t elements;
    };
    Case const cases[] = {
        {0, true, 1},
        {1, true, 1},
        {65'535, true, 65'535},
        {65'536, true, 65'536},
        {65'537, false, 65'537},
        {3'000'000, false, 3'000'000},
        {4'294'967'295u, false, 4'294'967'295u},
    };
    for (auto const& c : cases) {
        TagDefinition definition;
        definition.arraySize = c.arraySize;
        EXPECT_EQ(DefinitionBounds::fault(definition).empty(), c.accepted) << c.arraySize;
        EXPECT_EQ(DefinitionBounds::elementCount(definition), c.elements) << c.arraySize;
        if (c.accepted) {
            // Both entry points must agree: an empty fault means that require does not throw, any
            // other fault means invalid_argument.
            EXPECT_NO_THROW(DefinitionBounds::require(definition)) << c.arraySize;
        } else {
            EXPECT_THROW(DefinitionBounds::require(definition), std::invalid_argument) << c.arraySize;
        }
    }
    TagDefinition huge;
    huge.arraySize = 4'294'967'295u;
    EXPECT_EQ(DefinitionBounds::fault(huge), "array size 4294967295 is above 65536");
}

TEST(DefinitionBounds, TextLengthAtBelowAndAboveItsLimit) {
    struct Case {
        std::uint32_t maxLength;
        bool accepted;
    };
    Case const cases[] = {
        {0, true}, {80, true}, {65'535, true}, {65'536, true}, {65'537, false}, {4'294'967'295u, false},
    };
    for (auto const& c : cases) {
        TagDefinition definition;
        definition.type = TagType::String;
        definition.stringValue = TagDefinitionStringValues{0, c.maxLength};
        EXPECT_EQ(DefinitionBounds::fault(definition).empty(), c.accepted) << c.maxLength;
        // The array size keeps its default here, so the count stays at 1 however long the text may
        // be.
        EXPECT_EQ(DefinitionBounds::elementCount(definition), 1u) << c.maxLength;
    }
    TagDefinition huge;
    huge.type = TagType::String;
    huge.stringValue = TagDefinitionStringValues{0, 4'294'967'295u};
    EXPECT_EQ(DefinitionBounds::fault(huge), R"(text length 4294967295 ("maxLength") is above 65536)");
}

TEST(DefinitionBounds, ScanRateAndDeleteIntervalAtBelowAndAboveTheirLimits) {
    struct Case {
        std::uint64_t scanRate;
        std::optional<std::uint32_t> deleteInterval;
        bool accepted;
    };
    // The first rows leave the interval unset and vary the scan rate; the others hold the rate at
    // an accepted 1000 ms, so that the interval alone decides. The upper rate, 86400000 ms, is 24
    // hours. An unset interval and one of 0 days are both accepted.
    Case const cases[] = {
        {0, std::nullopt, false},
        {9, std::nullopt, false},
        {10, std::nullopt, true},
        {11, std::nullopt, true},
        {86'399'999, std::nullopt, true},
        {86'400'000, std::nullopt, true},
        {86'400'001, std::nullopt, false},
        {std::numeric_limits<std::uint64_t>::max(), std::nullopt, false},
        {1000, 0, true},
        {1000, 36'524, true},
        {1000, 36'525, true},
        {1000, 36'526, false},
        {1000, std::numeric_limits<std::uint32_t>::max(), false},
    };
    for (auto const& c : cases) {
        LoggerDefinition definition;
        definition.scanRate = c.scanRate;
        definition.deleteInterval = c.deleteInterval;
        EXPECT_EQ(DefinitionBounds::fault(definition).empty(), c.accepted)
            << c.scanRate << " ms, " << c.deleteInterval.value_or(0) << " days";
    }
    // A logger whose scan rate was never set holds 0, and the lower limit refuses it.
    LoggerDefinition spinning;
    EXPECT_EQ(DefinitionBounds::fault(spinning), "scan rate 0 ms is outside 10 ms to 86400000 ms");
}

// A logger names elements as "<tag id>_<index>": the longest tag id with the
// largest index keeps to the bound, wherever a logger names an element; a
// byte more does not, and the fault names the field.
TEST(DefinitionBounds, ALoggerMayNameTheLongestElementIdAndNoLonger) {
    // The suffix is an underscore and ten digits, 11 bytes, so with a tag id of 256 bytes the
    // element id takes 267, the limit named in the faults below.
    auto const longest = std::string(DefinitionBounds::MAX_TAG_ID_BYTES, 'i') + "_4294967295";
    LoggerDefinition definition;
    definition.id = std::string(DefinitionBounds::MAX_LOGGER_ID_BYTES, 'l');
    definition.scanRate = 1000;
    definition.tags = {{longest, 0}, {"1_0", 0}};
    definition.manualTagId = longest;
    definition.chargeNameTagId = longest;
    EXPECT_EQ(DefinitionBounds::fault(definition), "");
    // The sum covers the logger's id, the long element id three times and the 3 bytes of "1_0":
    // 256 + 3 * 267 + 3 = 1060.
    EXPECT_EQ(DefinitionBounds::textBytes(definition), 256 + 3 * longest.size() + 3);
    struct Case {
        std::function<void(LoggerDefinition&)> lengthen;
        std::string fault;
    } const cases[] = {
        {[](auto& d) { d.id += 'x'; }, R"("id" takes 257 bytes, at most 256)"},
        {[](auto& d) { d.tags[1].id.assign(268, 'x'); }, R"(an id in "tags" takes 268 bytes, at most 267)"},
        {[](auto& d) { *d.manualTagId += '0'; }, R"("manualTagId" takes 268 bytes, at most 267)"},
        {[](auto& d) { *d.chargeNameTagId += '0'; }, R"("chargeNameTagId" takes 268 bytes, at most 267)"},
    };
    for (auto const& c : cases) {
        // Every row starts from a fresh copy of the accepted definition, which leaves its own
        // change as the sole reason for a fault.
        auto longer = definition;
        c.lengthen(longer);
        EXPECT_EQ(DefinitionBounds::fault(longer), c.fault);
    }
}

// A tag's texts count each driver parameter's entry beside its characters:
// 32 parameters of one-character names and no values count as the heap
// holds them, not as 32 bytes.
TEST(DefinitionBounds, EachDriverParameterCountsItsEntry) {
    TagDefinition definition;
    definition.id = "id";
    // Every round adds a new one-character name, so the map's size ends the loop exactly at the
    // limit, which must still be accepted.
    for (char c = 'a'; definition.driverParameters.size() < DefinitionBounds::MAX_DRIVER_PARAMETERS; ++c)
        definition.driverParameters[std::string(1, c)] = "";
    EXPECT_EQ(DefinitionBounds::fault(definition), "");
    // The 2 stands for the characters of "id". Each parameter adds its entry and the 1 byte of its
    // name; the empty values add nothing.
    EXPECT_EQ(DefinitionBounds::textBytes(definition),
              2 + definition.driver.size() +
                  DefinitionBounds::MAX_DRIVER_PARAMETERS * (DefinitionBounds::DRIVER_PARAMETER_ENTRY_BYTES + 1));
    // An entry holds a name and a value, so it cannot count for less than two string objects.
    EXPECT_GE(DefinitionBounds::DRIVER_PARAMETER_ENTRY_BYTES, 2 * sizeof(std::string));
}

// Hours of the designer's file multiplied into milliseconds past 64 bits
// would wrap round to a short period.
TEST(DefinitionBounds, ADesignerScanRatePast64BitsIsTooLongNotShort) {
    // An hour is 3600000 ms. The product of this rate, taken modulo 2^64, would be 3584000 ms, a
    // little under one hour and well inside the accepted range, so the limit alone could not
    // notice the wrap.
    nlohmann::json element = {{"guid", "g"},
                              {"useChecksum", false},
                              {"scanUnit", "Hour"},
                              {"loggerTags", nullptr},
                              {"scanRate", 5'124'095'576'030'432u}};
    auto const definition = TessalWebLoggerDefinitionConverter::fromJson(element);
    // The converter does not throw: it stops at the largest 64-bit value and leaves the refusal to
    // the limit.
    EXPECT_EQ(definition.scanRate, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(DefinitionBounds::fault(definition).empty());
}

// A default text longer than the tag's length, or one that takes more than
// a MiB over the tag's elements, is a fault of the definition.
TEST(DefinitionBounds, DefaultTextWithinTheTagsLengthAndAMiBOverItsElements) {
    struct Case {
        std::size_t defaultBytes;
        std::uint32_t maxLength;
        std::uint32_t arraySize;
        char const* fault;
    };
    // The length applies to the text itself and the MiB to the text times its elements: 64 * 16384
    // and 65536 * 16 are both exactly 1048576 and pass, while 65536 * 17 = 1114112 does not. An
    // array size of 0 counts as one element. A length of 0 sets no limit, so in the last row the
    // MiB alone refuses the text.
    Case const cases[] = {
        {64, 64, 0, ""},
        {65, 64, 0,
         "its default value: a text of 65 characters is longer than the tag's 64 characters (\"maxLength\")"},
        {100'000, 0, 0, ""},
        {64, 64, 16'384, ""},
        {65'536, 65'536, 16, ""},
        {65'536, 65'536, 17, "its default text takes 1114112 bytes in its 17 element(s), more than 1048576"},
        {1'048'577, 0, 0, "its default text takes 1048577 bytes in its 1 element(s), more than 1048576"},
    };
    for (auto const& c : cases) {
        TagDefinition definition;
        definition.type = TagType::String;
        definition.arraySize = c.arraySize;
        definition.defaultValue = TagValue{std::string(c.defaultBytes, 'd')};
        definition.stringValue = TagDefinitionStringValues{0, c.maxLength};
        EXPECT_EQ(DefinitionBounds::fault(definition), c.fault) << c.defaultBytes << " in " << c.arraySize;
    }
    // Without a default text the elements take no bytes, even at the largest array size.
    TagDefinition number;
    number.arraySize = 65'536;
    EXPECT_EQ(TagTextBounds::defaultBytes(number), 0u);
}

// A written text against the tag's length; a length of 0 sets none.
TEST(DefinitionBounds, WrittenTextWithinTheTagsLength) {
    TagDefinition text;
    text.type = TagType::String;
    text.stringValue = TagDefinitionStringValues{0, 4};
    EXPECT_EQ(TagTextBounds::fault(text, TagValue{"abcd"}), "");
    EXPECT_EQ(TagTextBounds::fault(text, TagValue{"abcde"}),
              "a text of 5 characters is longer than the tag's 4 characters (\"maxLength\")");
    // The length measures texts alone: this number has eight digits, yet a tag of 4 characters
    // raises no fault.
    EXPECT_EQ(TagTextBounds::fault(text, TagValue{12345678.0}), "");
    text.stringValue->maxLength = 0;
    EXPECT_EQ(TagTextBounds::fault(text, TagValue{std::string(100'000, 'x')}), "");
}

// "maxLength" counts the characters of the UTF-8 text, as the drivers that
// hand the text to a device count its length; a text that is not UTF-8
// counts a character per byte.
TEST(DefinitionBounds, WrittenTextsLengthCountsCharactersNotBytes) {
    TagDefinition text;
    text.type = TagType::String;
    text.stringValue = TagDefinitionStringValues{0, 32};
    // The string constructor repeats a single char, which cannot hold a character of several
    // bytes.
    auto const repeat = [](std::string const& character, std::size_t count) {
        std::string repeated;
        for (std::size_t i = 0; i < count; ++i) repeated += character;
        return repeated;
    };
    struct Case {
        std::string what;
        std::string text;
        std::string fault;
    };
    // One invalid byte changes the count for the whole text. 31 letters and a cut character are 32
    // bytes and just fit. 32 two-byte characters and a cut one count as 65, not 33, because the
    // valid characters before the cut are then counted by bytes too.
    for (auto const& c : std::vector<Case>{
             {"17 two-byte characters (34 bytes)", repeat("\u00e9", 17), ""},
             {"32 three-byte characters", repeat("\u20ac", 32), ""},
             {"32 four-byte characters", repeat("\U0001F600", 32), ""},
             {"33 two-byte characters", repeat("\u00e9", 33),
              "a text of 33 characters is longer than the tag's 32 characters (\"maxLength\")"},
             {"33 bytes that are not UTF-8", std::string(33, '\xff'),
              "a text of 33 characters is longer than the tag's 32 characters (\"maxLength\")"},
             {"a cut character among 31", repeat("x", 31) + "\xc3", ""},
             {"a cut character after 32", repeat("\u00e9", 32) + "\xc3",
              "a text of 65 characters is longer than the tag's 32 characters (\"maxLength\")"},
         }) {
        EXPECT_EQ(TagTextBounds::fault(text, TagValue{c.text}), c.fault) << c.what;
    }
}
