/*
 * Pins down how a tag value is built, read, compared, turned into text and carried to and from
 * JSON. A value holds text, a number or a bool next to a hasValue flag, and the flag is what
 * separates an empty value from an empty text. Numbers are held as double whatever arithmetic type
 * they came from, so rounding shows up in several expectations. Three ways to text are kept apart:
 * toString with six significant digits, exactText with every digit needed to read the number back,
 * and shownValue with fixed decimals.
 */
#include "ostrel/core/ShownValue.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/TagValueConverter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using namespace OstrelIot;
using nlohmann::json;

namespace {

// Takes a callable instead of a value because the matcher has to run the read itself to catch the
// exception. The message is compared whole, so rewording it in the value class fails every test
// that uses this helper.
void expectWrongType(auto const& read) {
    EXPECT_THAT(read, testing::ThrowsMessage<std::logic_error>(testing::StrEq("Value is not of the given type")));
}

}  // namespace

TEST(TagValue, ConstructorsChooseTheAlternativeAndSetTheFlag) {
    EXPECT_FALSE(TagValue().hasValue);
    // Index 0 is the text alternative, so the index alone cannot tell an empty value from
    // TagValue("").
    EXPECT_EQ(TagValue().value.index(), 0u);
    // A string literal converts to bool more readily than to std::string by the language's
    // overload rules, so this fails if the constructor for char pointers goes away and the bool
    // one takes over.
    EXPECT_EQ(TagValue("x").get<std::string>(), "x");
    EXPECT_EQ(TagValue(std::string("y")).get<std::string>(), "y");
    EXPECT_EQ(TagValue(true).get<bool>(), true);
    EXPECT_EQ(TagValue(0.5).get<double>(), 0.5);
    EXPECT_EQ(TagValue(7).get<double>(), 7.0);
    // The smallest int32 is written as a subtraction because 2147483648 does not fit a 32-bit int,
    // which would give -2147483648 a wider type.
    EXPECT_EQ(TagValue(std::int32_t{-2147483647 - 1}).get<double>(), -2147483648.0);
    // A double keeps 53 bits, so 2^64 - 1 cannot be held and rounds up to 2^64.
    EXPECT_EQ(TagValue(std::numeric_limits<std::uint64_t>::max()).get<double>(), 18446744073709551616.0);
    EXPECT_EQ(TagValue(std::uint16_t{16700}).get<double>(), 16700.0);
    EXPECT_TRUE(TagValue("").hasValue);
}

TEST(TagValue, GetNeverConvertsBetweenAlternatives) {
    expectWrongType([] { TagValue(7).get<bool>(); });
    expectWrongType([] { TagValue("1").get<double>(); });
    expectWrongType([] { TagValue(1.0).get<std::string>(); });
    expectWrongType([] { TagValue(false).get<double>(); });
    // An empty value holds the empty text, yet reading it still fails.
    expectWrongType([] { TagValue().get<std::string>(); });
}

TEST(TagValue, ToString) {
    struct Case {
        TagValue value;
        std::string text;
    };
    // Six significant digits at most: 16701 fits, 1234567 has seven and is rounded to 1.23457e+06.
    // 1e8 has a single significant digit, but its size alone brings on the exponent form.
    Case const cases[] = {
        {TagValue(), ""},           {TagValue("abc"), "abc"},   {TagValue(16701), "16701"},
        {TagValue(0.5), "0.5"},     {TagValue(0.1), "0.1"},     {TagValue(1234567), "1.23457e+06"},
        {TagValue(1e8), "1e+08"},   {TagValue(-3.25), "-3.25"}, {TagValue(true), "true"},
        {TagValue(false), "false"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.value.toString(), c.text) << c.text;
    }
}

// What passes a value on as text (a driver's settings, an exported cell)
// keeps every digit: a baud rate of 1000000 in six digits is "1e+06", which
// a driver reads as 1.
TEST(TagValue, ExactTextKeepsEveryDigit) {
    struct Case {
        TagValue value;
        std::string text;
    };
    // The shortest text that reads back as the same double: 0.1 stays "0.1" instead of showing its
    // binary error, and 2^53 comes out in full. An exponent is allowed where it loses nothing, as
    // in 1e+16, and negative zero keeps its sign. The text "1e+06" is passed on untouched.
    Case const cases[] = {
        {TagValue(1000000), "1000000"},
        {TagValue(1234567.89), "1234567.89"},
        {TagValue(9007199254740992.0), "9007199254740992"},
        {TagValue(1e16), "1e+16"},
        {TagValue(0.1), "0.1"},
        {TagValue(-0.0), "-0"},
        {TagValue(1e-7), "1e-07"},
        {TagValue(16701), "16701"},
        {TagValue("1e+06"), "1e+06"},
        {TagValue(true), "true"},
        {TagValue(), ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.value.exactText(), c.text) << c.text;
        // Only numbers can make the round trip: std::stod throws on "true" and "", and
        // get<double>() throws on the text "1e+06".
        if (c.value.isNumber()) {
            EXPECT_EQ(std::stod(c.value.exactText()), c.value.get<double>()) << c.text;
        }
    }
}

// What a screen shows of a Numeric tag with its "DecimalCount".
TEST(TagValue, ShownWithTheTagsDecimals) {
    struct Case {
        TagValue value;
        std::int32_t decimals;
        std::string text;
    };
    // 0.125 and -9.75 are exact in binary and so are true halves, which rounding to even would
    // turn into 0.12 for the first. A negative count acts as 0, so 0.4 with -4 gives "0". At 1e21
    // the exponent form appears and the decimals are ignored, and texts and bools pass through
    // whatever the count.
    Case const cases[] = {
        {TagValue(80.96000000000001), 1, "81.0"},
        {TagValue(80.42), 1, "80.4"},
        {TagValue(80.0), 1, "80.0"},
        {TagValue(21), 0, "21"},
        // Halfway away from zero, as a browser's toFixed.
        {TagValue(2.5), 0, "3"},
        {TagValue(-2.5), 0, "-3"},
        {TagValue(0.125), 2, "0.13"},
        {TagValue(9.995), 2, "9.99"},  // the double is below the half
        {TagValue(99.5), 0, "100"},
        {TagValue(-9.75), 1, "-9.8"},
        {TagValue(0.5), 0, "1"},
        {TagValue(1234567), 2, "1234567.00"},
        {TagValue(-3.25), 3, "-3.250"},
        {TagValue(0.4), -4, "0"},
        {TagValue(1e21), 2, "1e+21"},
        {TagValue(std::nan("")), 1, "nan"},
        {TagValue("80.96000000000001"), 1, "80.96000000000001"},
        {TagValue(true), 1, "true"},
        {TagValue(), 1, ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(shownValue(c.value, c.decimals), c.text) << c.text << " with " << c.decimals;
    }
    // Past 100 the count is held there.
    EXPECT_EQ(shownValue(TagValue(1.0), 1000).size(), 102u);
}

TEST(TagValue, EqualityComparesAlternativeAndContentOnly) {
    // Equal because both are stored as the double 3.0; the integer origin leaves no trace.
    EXPECT_EQ(TagValue(3), TagValue(3.0));
    EXPECT_EQ(TagValue("a"), TagValue(std::string("a")));
    EXPECT_NE(TagValue(1.0), TagValue(true));
    EXPECT_NE(TagValue("1"), TagValue(1.0));
    EXPECT_NE(TagValue(1.0), TagValue(2.0));
    EXPECT_EQ(TagValue(), TagValue());
    // The flag is not compared: no value equals the empty text.
    EXPECT_EQ(TagValue(), TagValue(""));
}

TEST(TagValueConverter, ToJson) {
    struct Case {
        TagValue value;
        std::string dumped;
    };
    // A whole number is written as 5.0 because it is held as a double. In the last row E2
    // announces three bytes but only one follows, and the text becomes null instead of making dump
    // throw.
    Case const cases[] = {
        {TagValue(), "null"},
        {TagValue("text"), "\"text\""},
        {TagValue(5), "5.0"},
        {TagValue(0.25), "0.25"},
        {TagValue(true), "true"},
        {TagValue("\xC3\xA4"), "\"\xC3\xA4\""},
        {TagValue("ab\xE2\x82"), "null"},  // unfinished three-byte character
    };
    for (auto const& c : cases) {
        EXPECT_EQ(TagValueConverter::toJson(c.value).dump(), c.dumped) << c.dumped;
    }
}

// The UTF-8 check must accept exactly what the JSON writer's strict mode
// accepts, or a later dump of the returned JSON would throw.
TEST(TagValueConverter, Utf8CheckMatchesTheStrictJsonWriter) {
    // The last sample needs its length of 3 spelled out, since a std::string built from the bare
    // literal would end at the zero byte.
    std::string const samples[] = {
        "",
        "plain",
        "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80",  // two, three and four bytes
        "\xC3",                                  // truncated
        "\x80",                                  // lone continuation byte
        "\xC0\xAF",                              // overlong "/"
        "\xE0\x80\xAF",                          // overlong three-byte
        "\xED\xA0\x80",                          // UTF-16 surrogate
        "\xF4\x90\x80\x80",                      // above U+10FFFF
        "\xFF",
        std::string("a\0b", 3),
    };
    // The library's own strict dump is the yardstick: whether it throws decides if a string or
    // null is expected, so no verdict is written down per sample.
    for (auto const& sample : samples) {
        bool strictAccepts = true;
        try {
            (void)json(sample).dump(-1, ' ', false, json::error_handler_t::strict);
        } catch (json::type_error const&) {
            strictAccepts = false;
        }
        auto const converted = TagValueConverter::toJson(TagValue(sample));
        EXPECT_EQ(converted.is_string(), strictAccepts) << testing::PrintToString(sample);
        EXPECT_EQ(converted.is_null(), !strictAccepts) << testing::PrintToString(sample);
    }
}

TEST(TagValueConverter, FromJson) {
    EXPECT_EQ(TagValueConverter::fromJson(json("x")).get<std::string>(), "x");
    EXPECT_EQ(TagValueConverter::fromJson(json(-4)).get<double>(), -4.0);
    EXPECT_EQ(TagValueConverter::fromJson(json(18446744073709551615u)).get<double>(), 18446744073709551616.0);
    EXPECT_EQ(TagValueConverter::fromJson(json(2.5)).get<double>(), 2.5);
    EXPECT_EQ(TagValueConverter::fromJson(json(false)).get<bool>(), false);
    // JSON kinds without a matching alternative give an empty value instead of an exception. The
    // way back yields null, so an array such as [1] does not survive the round trip.
    for (json const& none : {json(nullptr), json::array({1}), json::object(), json::binary({1, 2})}) {
        auto const value = TagValueConverter::fromJson(none);
        EXPECT_FALSE(value.hasValue) << none.type_name();
        EXPECT_EQ(value.toString(), "");
        EXPECT_TRUE(TagValueConverter::toJson(value).is_null());
    }
}
