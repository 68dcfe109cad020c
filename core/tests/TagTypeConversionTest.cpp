#include "ostrel/core/TagTypeConversion.hpp"

#include "ostrel/core/StatedNumber.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagValueConverter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace OstrelIot;

namespace {

std::string describe(TagValue const& value) {
    if (!value.hasValue) return "(no value)";
    if (value.isText()) return '"' + std::get<std::string>(value.value) + '"';
    return value.toString() + (value.isBool() ? " (bool)" : " (number)");
}

}  // namespace

// What a write of one kind becomes for a tag of another: converted where the
// meaning is plain, refused (nothing) otherwise.
TEST(TagTypeConversion, ConvertsOnlyWhereTheMeaningIsPlain) {
    struct Case {
        TagType type;
        TagValue written;
        std::optional<TagValue> stored;
    };
    Case const cases[] = {
        // Already the tag's kind: unchanged.
        {TagType::Numeric, 2.5, 2.5},
        {TagType::Boolean, true, true},
        {TagType::String, "Filler", "Filler"},
        {TagType::String, "", ""},
        // A whole decimal number in a text to a numeric tag, exactly.
        {TagType::Numeric, "5", 5.0},
        {TagType::Numeric, "-5", -5.0},
        {TagType::Numeric, "0", 0.0},
        {TagType::Numeric, "-0", 0.0},
        {TagType::Numeric, "007", 7.0},
        {TagType::Numeric, "9007199254740992", 9007199254740992.0},  // 2^53
        {TagType::Numeric, "-9007199254740992", -9007199254740992.0},
        // A plain decimal fraction or exponent: the nearest double.
        {TagType::Numeric, "7.5", 7.5},
        {TagType::Numeric, "-0.25", -0.25},
        {TagType::Numeric, "5.0", 5.0},
        {TagType::Numeric, ".5", 0.5},
        {TagType::Numeric, "5.", 5.0},
        {TagType::Numeric, "0.1", 0.1},
        {TagType::Numeric, "1e3", 1000.0},
        {TagType::Numeric, "2.5E-3", 0.0025},
        {TagType::Numeric, "1e+2", 100.0},
        // Anything else in a text is refused rather than guessed at.
        {TagType::Numeric, "9007199254740993", std::nullopt},  // a double cannot hold it
        {TagType::Numeric, "99999999999999999999999", std::nullopt},
        {TagType::Numeric, "+5", std::nullopt},
        {TagType::Numeric, " 5", std::nullopt},
        {TagType::Numeric, "5 ", std::nullopt},
        {TagType::Numeric, "7,5", std::nullopt},
        {TagType::Numeric, "+7.5", std::nullopt},
        {TagType::Numeric, "7.5 ", std::nullopt},
        {TagType::Numeric, ".", std::nullopt},
        {TagType::Numeric, "-.", std::nullopt},
        {TagType::Numeric, "e5", std::nullopt},
        {TagType::Numeric, "1e", std::nullopt},
        {TagType::Numeric, "1e+", std::nullopt},
        {TagType::Numeric, "1.2.3", std::nullopt},
        {TagType::Numeric, "1e400", std::nullopt},
        {TagType::Numeric, "inf", std::nullopt},
        {TagType::Numeric, "-Infinity", std::nullopt},
        {TagType::Numeric, "0x10", std::nullopt},
        {TagType::Numeric, "0x1p3", std::nullopt},
        {TagType::Numeric, "5x", std::nullopt},
        {TagType::Numeric, "-", std::nullopt},
        {TagType::Numeric, "--5", std::nullopt},
        {TagType::Numeric, "", std::nullopt},
        {TagType::Numeric, "nan", std::nullopt},
        {TagType::Numeric, "fast", std::nullopt},
        {TagType::Numeric, true, std::nullopt},
        {TagType::Numeric, TagValue{}, std::nullopt},
        // true/false and 0/1, as text or number, to a Boolean tag.
        {TagType::Boolean, "true", true},
        {TagType::Boolean, "false", false},
        {TagType::Boolean, "1", true},
        {TagType::Boolean, "0", false},
        {TagType::Boolean, 1.0, true},
        {TagType::Boolean, 0.0, false},
        {TagType::Boolean, -0.0, false},
        {TagType::Boolean, "True", std::nullopt},
        {TagType::Boolean, "yes", std::nullopt},
        {TagType::Boolean, " 1", std::nullopt},
        {TagType::Boolean, "01", std::nullopt},
        {TagType::Boolean, "1.0", std::nullopt},
        {TagType::Boolean, 2.0, std::nullopt},
        {TagType::Boolean, 0.5, std::nullopt},
        {TagType::Boolean, TagValue{}, std::nullopt},
        // A number to a text tag as its shortest round-trip text.
        {TagType::String, 5.0, "5"},
        {TagType::String, -5.0, "-5"},
        {TagType::String, 0.1, "0.1"},
        {TagType::String, 1.0 / 3.0, "0.3333333333333333"},
        {TagType::String, 1e21, "1e+21"},
        {TagType::String, 123456789012.0, "123456789012"},
        {TagType::String, 2.5e-7, "2.5e-07"},
        {TagType::String, std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"},
        {TagType::String, -std::numeric_limits<double>::denorm_min(), "-5e-324"},
        {TagType::String, true, std::nullopt},
        {TagType::String, TagValue{}, std::nullopt},
    };
    for (auto const& c : cases) {
        TagValue value = c.written;
        bool const converted = convertToTagType(value, c.type);
        auto const context = describe(c.written) + " to a " + nlohmann::json(c.type).get<std::string>() + " tag";
        ASSERT_EQ(converted, c.stored.has_value()) << context;
        if (converted) {
            EXPECT_EQ(value.hasValue, true) << context;
            EXPECT_EQ(value, *c.stored) << context << " gave " << describe(value);
        } else {
            EXPECT_EQ(value.hasValue, c.written.hasValue) << context;
            EXPECT_EQ(value, c.written) << context << " was changed";
        }
    }
}

TEST(TagTypeConversion, ShortestTextsReadBackAsTheSameNumber) {
    for (double const number : {0.1, 1.0 / 3.0, 6.02214076e23, -1e-300, 4503599627370497.0, 0.0}) {
        TagValue value(number);
        ASSERT_TRUE(convertToTagType(value, TagType::String));
        EXPECT_EQ(std::stod(std::get<std::string>(value.value)), number);
    }
    // NaN has no number text that reads back as a number; its text is still plain.
    TagValue nan(std::nan(""));
    ASSERT_TRUE(convertToTagType(nan, TagType::String));
    EXPECT_EQ(nan, TagValue("nan"));
}

// A device tag that is only read refuses every write in the check the
// routes share; an internal tag of the same IOType is the tag cache's and
// takes it.
TEST(TagTypeConversion, ReadOnlyDeviceTagsRefuseWrites) {
    struct Case {
        IOType ioType;
        std::string driver;
        std::optional<std::string> reason;
    };
    Case const cases[] = {
        {IOType::Input, "driver-modbus", "is read-only"},
        {IOType::Input, "driver-opcua", "is read-only"},
        {IOType::Output, "driver-modbus", std::nullopt},
        {IOType::BiDir, "driver-modbus", std::nullopt},
        {IOType::Input, "Merker", std::nullopt},
    };
    for (auto const& c : cases) {
        TagDefinition definition;
        definition.id = "TankLevel";
        definition.arraySize = 1;
        definition.ioType = c.ioType;
        definition.driver = c.driver;
        EXPECT_EQ(refusedWriteReason(&definition, 0, TagValue(5.0), std::uint64_t{1}), c.reason) << c.driver;
    }
}

// A whole number a client writes arrives in the tag exactly or not at all:
// a String tag keeps its digits, a Numeric tag refuses one that a double
// cannot hold rather than take its neighbour.
// One number, one outcome, whatever its spelling: a whole number past 2^53
// is taken where the double holds it (exactly, or as the double's shortest
// text states it) and refused where it would be written as a neighbour, as
// digits, with a point or with an exponent; zero keeps its sign.
TEST(TagTypeConversion, ANumberIsTakenOrRefusedWhateverItsSpelling) {
    struct Case {
        std::vector<char const*> spellings;
        std::optional<double> stored;
        char const* reason;  // of the first spelling, when refused
    };
    Case const cases[] = {
        {{"9007199254740993", "9007199254740993.0", "9.007199254740993e15", "90071992547409930e-1"},
         std::nullopt,
         "cannot hold 9007199254740993 exactly: the nearest number it holds is 9007199254740992"},
        {{"-9007199254740993", "-9007199254740993.00", "-9.007199254740993E+15"},
         std::nullopt,
         "cannot hold -9007199254740993 exactly: the nearest number it holds is -9007199254740992"},
        {{"9223372036854775807", "9.223372036854775807e18"},
         std::nullopt,
         "cannot hold 9223372036854775807 exactly: the nearest number it holds is 9223372036854775808"},
        {{"9007199254740992", "9007199254740992.0", "9.007199254740992e15"}, 9007199254740992.0, ""},
        {{"9007199254740994", "9.007199254740994e15"}, 9007199254740994.0, ""},
        // Exactly a double, and its own shortest text.
        {{"9223372036854775808", "9223372036854775808.0"}, 9223372036854775808.0, ""},
        {{"18446744073709551616", "1.8446744073709551616e19"}, 18446744073709551616.0, ""},
        {{"1e300", "1.0e300", "1000e297"}, 1e300, ""},
        {{"1152921504606847200", "1.1529215046068472e18"}, 1152921504606847232.0, ""},
        // A fraction is its nearest double, whatever its size.
        {{"0.1", "1e-1", "0.10"}, 0.1, ""},
        {{"9007199254740992.5"}, 9007199254740992.0, ""},
        {{"-0", "-0.0", "-0e0", "-0.000"}, -0.0, ""},
        {{"0", "0.0", "0e5"}, 0.0, ""},
    };
    for (auto const& c : cases) {
        for (auto const* spelling : c.spellings) {
            TagValue value(spelling);
            bool const converted = convertToTagType(value, TagType::Numeric);
            ASSERT_EQ(converted, c.stored.has_value()) << spelling << " gave " << describe(value);
            if (converted) {
                EXPECT_EQ(value.get<double>(), *c.stored) << spelling;
                EXPECT_EQ(std::signbit(value.get<double>()), std::signbit(*c.stored)) << spelling;
            }
        }
        if (!c.stored) {
            EXPECT_EQ(refusedConversionReason(TagValue(c.spellings.front()), TagType::Numeric), c.reason);
        }
    }
    // A text that is no number keeps the reason it had.
    EXPECT_EQ(refusedConversionReason(TagValue("5x"), TagType::Numeric), "takes Numeric values, not \"5x\"");
    EXPECT_EQ(refusedConversionReason(TagValue("1e400"), TagType::Numeric), "takes Numeric values, not \"1e400\"");
}

TEST(TagTypeConversion, WrittenWholeNumbersKeepTheirDigits) {
    struct Case {
        char const* json;
        TagType type;
        std::optional<TagValue> stored;
    };
    Case const cases[] = {
        {"12345678901234567890", TagType::String, TagValue("12345678901234567890")},
        {"18446744073709551615", TagType::String, TagValue("18446744073709551615")},
        {"-9223372036854775808", TagType::String, TagValue("-9223372036854775808")},
        {"9007199254740993", TagType::String, TagValue("9007199254740993")},
        {"9007199254740992", TagType::String, TagValue("9007199254740992")},
        {"5", TagType::String, TagValue("5")},
        {"12345678901234567890", TagType::Numeric, std::nullopt},
        {"9007199254740993", TagType::Numeric, std::nullopt},
        {"-9007199254740993", TagType::Numeric, std::nullopt},
        {"9007199254740992", TagType::Numeric, TagValue(9007199254740992.0)},
        {"-9007199254740992", TagType::Numeric, TagValue(-9007199254740992.0)},
        {"18446744073709551616", TagType::Numeric, TagValue(18446744073709551616.0)},
        {"12345678901234567890", TagType::Boolean, std::nullopt},
    };
    for (auto const& c : cases) {
        auto value = TagValueConverter::fromWrittenJson(nlohmann::json::parse(c.json));
        bool const converted = convertToTagType(value, c.type);
        ASSERT_EQ(converted, c.stored.has_value()) << c.json;
        if (converted) {
            EXPECT_EQ(value, *c.stored) << c.json << " gave " << describe(value);
        }
    }
}

// A fraction written as "value" of a body goes on as the client's text when
// its double would state another decimal: a String tag keeps every digit, a
// Numeric tag takes the nearest double as before, a Boolean tag refuses it.
// One the double states exactly (trailing zeros, an exponent, -0.0) stays
// the number it always was.
TEST(TagTypeConversion, WrittenFractionsKeepTheirDigitsWhereTheDoubleWouldLoseThem) {
    struct Case {
        char const* body;
        TagType type;
        std::optional<TagValue> stored;
    };
    Case const cases[] = {
        {R"({"tagId":"3_1_0","value":0.10000000000000000001})", TagType::String, TagValue("0.10000000000000000001")},
        {R"({"value":0.10000000000000000001})", TagType::Numeric, TagValue(0.1)},
        {R"({"value":0.10000000000000000001})", TagType::Boolean, std::nullopt},
        {R"({"value":12345678.123456789012345})", TagType::String, TagValue("12345678.123456789012345")},
        {R"({"value":-1.00000000000000000000001e-5})", TagType::String, TagValue("-1.00000000000000000000001e-5")},
        {R"({"value":1e-400})", TagType::String, TagValue("1e-400")},
        {R"({"value":1e-400})", TagType::Numeric, std::nullopt},
        // 2^64 is a double to the parser, and exactly this one: a number.
        {R"({"value":18446744073709551616})", TagType::String, TagValue("18446744073709551616")},
        {R"({"value":18446744073709551616})", TagType::Numeric, TagValue(18446744073709551616.0)},
        {R"({"value":18446744073709551617})", TagType::String, TagValue("18446744073709551617")},
        {R"({"value":18446744073709551617})", TagType::Numeric, std::nullopt},
        // Texts of the double itself: its shortest text, as ever.
        {R"({"value":0.1})", TagType::String, TagValue("0.1")},
        {R"({"value":1.50})", TagType::String, TagValue("1.5")},
        {R"({"value":1e3})", TagType::String, TagValue("1000")},
        {R"({"value":2.5E+2})", TagType::Numeric, TagValue(250.0)},
        {R"({"value":-0.0})", TagType::String, TagValue("-0")},
        {R"({"value":1.0})", TagType::Boolean, TagValue(true)},
        {R"({"value":0.30000000000000004})", TagType::String, TagValue("0.30000000000000004")},
        // Only the member at the top counts, and the last of its name.
        {R"({"value":0.5,"other":{"value":0.10000000000000000001}})", TagType::String, TagValue("0.5")},
        {R"({"value":0.10000000000000000001,"value":0.25})", TagType::String, TagValue("0.25")},
        {R"({"value":0.25,"value":0.10000000000000000001})", TagType::String, TagValue("0.10000000000000000001")},
    };
    for (auto const& c : cases) {
        auto const body = nlohmann::json::parse(c.body);
        auto const stated = jsonMemberNumberText(c.body, "value");
        ASSERT_TRUE(stated) << c.body;
        auto value = fromStatedNumber(body.at("value"), *stated);
        bool const converted = convertToTagType(value, c.type);
        ASSERT_EQ(converted, c.stored.has_value()) << c.body << " gave " << describe(value);
        if (converted) {
            EXPECT_EQ(value, *c.stored) << c.body << " gave " << describe(value);
        }
    }
    // No such member, or no fraction there: nothing to keep.
    for (char const* body : {R"({"value":5})", R"({"value":"0.1"})", R"({"other":0.1})", R"([0.1])", R"({"value":)"}) {
        EXPECT_EQ(jsonMemberNumberText(body, "value"), std::nullopt) << body;
    }
}
