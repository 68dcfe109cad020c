#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

using namespace OstrelIot;
using nlohmann::json;
using OstrelIot::Testing::LogCapture;

namespace {

ConfigurationMap withValue(TagValue value) { return {{"key", std::move(value)}}; }

double const NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
double const INFINITE = std::numeric_limits<double>::infinity();

}  // namespace

TEST(ConfigurationHelper, ReadNumberDefault) {
    struct Case {
        char const* what;
        ConfigurationMap map;
        std::int32_t int32;
        std::uint16_t uint16;
    };
    // Defaults used: -1 for the signed and 99 for the 16-bit reader; a number
    // outside the reader's type gives its default.
    Case const cases[] = {
        {"missing key", {}, -1, 99},
        {"no value", withValue(TagValue()), -1, 99},
        {"bool", withValue(true), -1, 99},
        {"text 8080", withValue("8080"), 8080, 8080},
        {"text 12abc", withValue("12abc"), 12, 12},
        {"blank then 42", withValue(" 42"), 42, 42},
        {"text abc", withValue("abc"), -1, 99},
        {"empty text", withValue(""), -1, 99},
        {"text -7.9", withValue("-7.9"), -7, 99},
        {"text 1e400", withValue("1e400"), -1, 99},
        {"text nan", withValue("nan"), -1, 99},
        {"double 12.9", withValue(12.9), 12, 12},
        {"double -12.9", withValue(-12.9), -12, 99},
        {"double 70000 is no 16-bit number", withValue(70000.0), 70000, 99},
        {"text 70000", withValue("70000"), 70000, 99},
        {"double 65535 is the largest", withValue(65535.0), 65535, 65535},
        {"text -1", withValue("-1"), -1, 99},
        {"zero", withValue(0.0), 0, 0},
        {"double 2^32 + 5 is no 32-bit number", withValue(4294967301.0), -1, 99},
        {"double 2^31 - 1 is the largest", withValue(2147483647.0), 2147483647, 99},
        {"double -2^31 is the smallest", withValue(-2147483648.0), -2147483648, 99},
        {"double -2^31 - 1 is too small", withValue(-2147483649.0), -1, 99},
        {"NaN", withValue(NOT_A_NUMBER), -1, 99},
        {"infinity", withValue(INFINITE), -1, 99},
        {"-infinity", withValue(-INFINITE), -1, 99},
        {"1e300", withValue(1e300), -1, 99},
        {"-2^63 fits 64 bits only", withValue(-9223372036854775808.0), -1, 99},
        {"2^63 does not", withValue(9223372036854775808.0), -1, 99},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(ConfigurationHelper::readNumberDefault(c.map, "key", std::int32_t{-1}), c.int32) << c.what;
        EXPECT_EQ(ConfigurationHelper::readNumberDefault(c.map, "key", std::uint16_t{99}), c.uint16) << c.what;
    }
}

TEST(ConfigurationHelper, ANumberOutsideItsTypeGivesTheDefaultAndAWarningNamingTheKey) {
    LogCapture log;
    ConfigurationMap const configuration{{"systemStateHttpPort", "70000"},
                                         {"httpsPort", -1.0},
                                         {"maxSessions", 4294967296.0},
                                         {"wide", -9223372036854775808.0},
                                         {"fine", 8080.0}};
    EXPECT_EQ(ConfigurationHelper::readNumberDefault<std::uint16_t>(configuration, "systemStateHttpPort", 16800),
              16800);
    EXPECT_TRUE(
        log.containsExactly("system: Configuration value 70000 of \"systemStateHttpPort\" is outside 0 to 65535; the "
                            "default 16800 is used"))
        << log.dump();
    EXPECT_EQ(ConfigurationHelper::readNumberDefault<std::uint16_t>(configuration, "httpsPort", 17700), 17700);
    EXPECT_TRUE(log.contains("-1 of \"httpsPort\" is outside 0 to 65535")) << log.dump();
    EXPECT_EQ(ConfigurationHelper::readNumberDefault<std::uint32_t>(configuration, "maxSessions", 1000u), 1000u);
    EXPECT_TRUE(log.contains("\"maxSessions\" is outside 0 to 4294967295")) << log.dump();
    EXPECT_EQ(ConfigurationHelper::readNumberDefault<std::uint64_t>(configuration, "wide", 1u), 1u);
    EXPECT_EQ(ConfigurationHelper::readNumberDefault<std::int64_t>(configuration, "wide", 1),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ConfigurationHelper::readNumberDefault<std::uint8_t>(configuration, "fine", 7), 7);
    EXPECT_EQ(ConfigurationHelper::readNumberDefault<std::uint16_t>(configuration, "fine", 7), 8080);
    EXPECT_EQ(log.count("is outside"), 5u) << log.dump();
}

TEST(ConfigurationHelper, ReadBoolDefault) {
    struct Case {
        TagValue value;
        bool whenDefaultFalse;
        bool whenDefaultTrue;
    };
    Case const cases[] = {
        {TagValue("true"), true, true},
        {TagValue("TRUE"), true, true},
        {TagValue("1"), true, true},
        {TagValue("yes"), true, true},
        {TagValue("on"), true, true},
        {TagValue("True"), false, false},
        {TagValue("YES"), false, false},
        {TagValue(" on"), false, false},
        {TagValue(""), false, false},
        {TagValue(0.5), true, true},
        {TagValue(0.0), false, false},
        {TagValue(-1.0), false, false},
        {TagValue(NOT_A_NUMBER), false, false},
        {TagValue(false), false, false},
        {TagValue(true), true, true},
        {TagValue(), false, true},
    };
    for (auto const& c : cases) {
        auto const map = withValue(c.value);
        EXPECT_EQ(ConfigurationHelper::readBoolDefault(map, "key", false), c.whenDefaultFalse) << c.value.toString();
        EXPECT_EQ(ConfigurationHelper::readBoolDefault(map, "key", true), c.whenDefaultTrue) << c.value.toString();
    }
    EXPECT_TRUE(ConfigurationHelper::readBoolDefault({}, "key", true));
    EXPECT_EQ(ConfigurationHelper::VALID_BOOL_STRINGS, (std::set<std::string>{"true", "TRUE", "1", "yes", "on"}));
}

TEST(ConfigurationHelper, ReadStringDefault) {
    EXPECT_EQ(ConfigurationHelper::readStringDefault(withValue("abc"), "key", "d"), "abc");
    EXPECT_EQ(ConfigurationHelper::readStringDefault(withValue(16701), "key", "d"), "16701");
    EXPECT_EQ(ConfigurationHelper::readStringDefault(withValue(0.5), "key", "d"), "0.5");
    EXPECT_EQ(ConfigurationHelper::readStringDefault(withValue(false), "key", "d"), "false");
    EXPECT_EQ(ConfigurationHelper::readStringDefault(withValue(TagValue()), "key", "d"), "d");
    EXPECT_EQ(ConfigurationHelper::readStringDefault({}, "key", "d"), "d");
}

TEST(ConfigurationHelper, JsonToConfigKeepsOnlyTextsNumbersAndBooleans) {
    auto const config = ConfigurationHelper::jsonToConfig(json{{"a", 1},
                                                               {"b", nullptr},
                                                               {"c", json::array({1})},
                                                               {"d", "x"},
                                                               {"e", true},
                                                               {"f", json::object()},
                                                               {"g", -2.5},
                                                               {"h", 18446744073709551615u}});
    ConfigurationMap const expected{{"a", 1.0}, {"d", "x"}, {"e", true}, {"g", -2.5}, {"h", 18446744073709551615.0}};
    EXPECT_EQ(config, expected);
    EXPECT_TRUE(config.at("d").hasValue);
    EXPECT_TRUE(ConfigurationHelper::jsonToConfig(json::object()).empty());
}

TEST(ConfigurationHelper, JsonToConfigRejectsNonObjects) {
    for (json const& bad : {json::array({json{{"a", 1}}}), json(nullptr), json("x"), json(3)}) {
        EXPECT_THAT([&] { ConfigurationHelper::jsonToConfig(bad); },
                    testing::ThrowsMessage<std::runtime_error>(testing::StrEq("Not a valid json object")))
            << bad.dump();
    }
}

TEST(ConfigurationHelper, ConfigToJson) {
    ConfigurationMap const config{
        {"a", 3.0},  {"b", 3.5},      {"c", TagValue()}, {"d", "text"},       {"e", false},
        {"f", -0.0}, {"g", -16700.0}, {"h", 1e20},       {"i", NOT_A_NUMBER}, {"j", -9223372036854775808.0}};
    auto const written = ConfigurationHelper::configToJson(config);
    EXPECT_FALSE(written.contains("c"));
    EXPECT_TRUE(written.at("a").is_number_integer());
    EXPECT_EQ(written.at("a").dump(), "3");
    EXPECT_TRUE(written.at("b").is_number_float());
    EXPECT_EQ(written.at("b").dump(), "3.5");
    EXPECT_EQ(written.at("d"), "text");
    EXPECT_EQ(written.at("e"), false);
    EXPECT_EQ(written.at("f").dump(), "0");
    EXPECT_EQ(written.at("g").dump(), "-16700");
    // Beyond 64-bit integers the number stays a double rather than wrapping.
    EXPECT_TRUE(written.at("h").is_number_float());
    EXPECT_EQ(written.at("h").get<double>(), 1e20);
    EXPECT_TRUE(std::isnan(written.at("i").get<double>()));
    EXPECT_EQ(written.at("j").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ConfigurationHelper::configToJson({}), json::object());
}

TEST(ConfigurationHelper, ConfigurationSurvivesAJsonRoundTrip) {
    ConfigurationMap const config{{"httpPort", 16700}, {"name", "ä"}, {"on", true}, {"ratio", 0.75}};
    auto const text = ConfigurationHelper::configToJson(config).dump();
    EXPECT_EQ(text, R"({"httpPort":16700,"name":"ä","on":true,"ratio":0.75})");
    EXPECT_EQ(ConfigurationHelper::jsonToConfig(json::parse(text)), config);
}
