// The driver's conversions between the runtime's texts and tag values, and
// the definitions import makes of the runtime's variables.
#include "BrimsetWebDriver.hpp"

#include <gtest/gtest.h>

namespace {

using OstrelIot::DriverBrimsetWeb::BrimsetWebDriver;

// Feeds convertValue a text and a tag type, and checks both the kind of the value and its content.
TEST(BrimsetWebDriverTest, VariableTextsBecomeValuesOfTheTagsType) {
    struct Case {
        std::string text;
        TagType type;
        TagValue expected;
    };
    // For a Boolean, "TRUE" and "1" are true, while an unknown word such as "yes" is false and no
    // error. A number may follow spaces and ends at the first character that does not fit, so
    // "12.5abc" gives 12.5.
    for (auto const& [text, type, expected] : std::vector<Case>{
             {"TRUE", TagType::Boolean, TagValue(true)},
             {"1", TagType::Boolean, TagValue(true)},
             {"yes", TagType::Boolean, TagValue(false)},
             {"0", TagType::Boolean, TagValue(false)},
             {"12.5abc", TagType::Numeric, TagValue(12.5)},
             {"  -7", TagType::Numeric, TagValue(-7.0)},
             {"text", TagType::String, TagValue("text")},
             // The runtime's bytes that are no UTF-8 read as U+FFFD.
             {"Gr\xFCn \xC3\xA9", TagType::String, TagValue("Gr\xEF\xBF\xBDn \xC3\xA9")},
         }) {
        auto const value = BrimsetWebDriver::convertValue(text, type);
        EXPECT_EQ(value.isBool, expected.isBool) << text;
        // Each getter is called only for the kind of value the case expects.
        if (expected.isBool) {
            EXPECT_EQ(value.getBool(), expected.getBool()) << text;
        }
        if (expected.isNumber) {
            EXPECT_EQ(value.getNumber(), expected.getNumber()) << text;
        }
        if (expected.isString) {
            EXPECT_EQ(value.getString(), expected.getString()) << text;
        }
    }
    // A text without a leading number, an empty one and one beyond the range of a double throw;
    // they do not become 0 or infinity.
    for (std::string const text : {"abc", "", "1e999"}) {
        EXPECT_THROW(BrimsetWebDriver::convertValue(text, TagType::Numeric), std::runtime_error) << text;
    }
    // A tag type the conversion does not handle throws as well.
    EXPECT_THROW(BrimsetWebDriver::convertValue("1", static_cast<TagType>(7)), std::runtime_error);
}

TEST(BrimsetWebDriverTest, WrittenValuesAreTextsOfTheVariablesType) {
    struct Case {
        TagValue value;
        std::string datatype;
        std::string text;
    };
    // Integer types round to the nearest whole number, halves away from zero: 7.9 gives "8", -2.5
    // gives "-3" and -2.4 gives "-2". Texts pass unchanged whatever the datatype. A number too
    // large stops at the 64-bit maximum, 2^63 - 1, even for a DINT.
    for (auto const& [value, datatype, text] : std::vector<Case>{
             {TagValue(7.9), "DINT", "8"},
             {TagValue(-2.5), "INT", "-3"},
             {TagValue(-2.4), "INT", "-2"},
             {TagValue(7.9), "REAL", "7.900000"},
             {TagValue(3.5), "REAL", "3.500000"},
             {TagValue(true), "BOOL", "true"},
             {TagValue("as is"), "INT", "as is"},
             {TagValue(1e300), "DINT", "9223372036854775807"},
         }) {
        EXPECT_EQ(BrimsetWebDriver::valueText(value, datatype), text) << datatype << " " << text;
    }
    // An empty value and NaN have no text to send, so both throw.
    EXPECT_THROW(BrimsetWebDriver::valueText(TagValue(), "INT"), std::runtime_error);
    EXPECT_THROW(BrimsetWebDriver::valueText(TagValue(std::nan("")), "INT"), std::runtime_error);
}

TEST(BrimsetWebDriverTest, ImportedDefinitionsCarryThePathAndTheRangeOfTheIecType) {
    // The fields are id, type, name, value, datatype and section. The name becomes both the tag's
    // name and its Path; the current value "1" is not taken over, as the default is 0.
    auto const real = BrimsetWebDriver::iecVariableToTagDefinition({"4", "VAR", "Speed", "1", "REAL", ""});
    EXPECT_EQ(real.name, "Speed");
    EXPECT_EQ(real.parameters, (std::map<std::string, std::string>{{"Path", "Speed"}}));
    EXPECT_EQ(real.type, TagType::Numeric);
    // ASSERT ends the test here when the range is missing, before the lines below read through it.
    ASSERT_TRUE(real.range);
    EXPECT_EQ(real.range->min, -3.4028234663852886e38);
    EXPECT_EQ(real.range->max, 3.4028234663852886e38);
    EXPECT_EQ(real.range->decimalCount, 2);
    EXPECT_EQ(real.defaultValue.getNumber(), 0.0);

    auto const dword = BrimsetWebDriver::iecVariableToTagDefinition({"5", "VAR", "Count", "1", "DWORD", ""});
    ASSERT_TRUE(dword.range);
    // A DWORD counts as an unsigned 32-bit number: 2^32 - 1 at most, without decimals.
    EXPECT_EQ(dword.range->max, 4294967295.0);
    EXPECT_EQ(dword.range->decimalCount, 0);

    auto const flag = BrimsetWebDriver::iecVariableToTagDefinition({"6", "VAR", "On", "1", "BOOL", ""});
    EXPECT_EQ(flag.type, TagType::Boolean);
    // A BOOL has no range, and its default is false although the variable's value is "1".
    EXPECT_FALSE(flag.range);
    EXPECT_FALSE(flag.defaultValue.getBool());
}

}  // namespace
