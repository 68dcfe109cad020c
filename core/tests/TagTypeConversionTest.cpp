#include "ostrel/core/TagTypeConversion.hpp"

#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagValueConverter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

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
        {TagType::Numeric, "9007199254740993.0", 9007199254740992.0},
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
