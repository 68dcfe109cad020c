/*
 * Checks how ConverterHelper moves single values between JSON and C++: optional texts in both
 * directions, and numbers into integer types of a given width. Accepted numbers are compared one
 * by one. Refused ones run through a table that pairs each JSON text with a reader and the exact
 * message expected. The message is compared as a whole, so a change of its wording or of the
 * printed range fails here too.
 */
#include "ostrel/core/ConverterHelper.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using namespace OstrelIot;
using nlohmann::json;

// A missing member, a null and a value that is no object all give nullopt. A member of another
// type throws instead, so a wrong type cannot pass for an absent text.
TEST(ConverterHelper, GetOptionalReadsTextsAndTreatsNullAndAbsenceAlike) {
    json const object = {{"text", "a"}, {"none", nullptr}, {"number", 5}};
    EXPECT_EQ(ConverterHelper::getOptional(object, "text"), "a");
    EXPECT_EQ(ConverterHelper::getOptional(object, "none"), std::nullopt);
    EXPECT_EQ(ConverterHelper::getOptional(object, "missing"), std::nullopt);
    EXPECT_EQ(ConverterHelper::getOptional(json::array({1}), "text"), std::nullopt);
    EXPECT_EQ(ConverterHelper::getOptional(json("text"), "text"), std::nullopt);
    EXPECT_THROW(ConverterHelper::getOptional(object, "number"), json::type_error);
}

TEST(ConverterHelper, AddOptionalWritesOnlyPresentTexts) {
    json object = json::object();
    ConverterHelper::addOptional(object, "a", std::string("x"));
    ConverterHelper::addOptional(object, "b", std::nullopt);
    // The whole object is compared, so a "b" written as null would fail as well.
    EXPECT_EQ(object, (json{{"a", "x"}}));
}

// A member takes a number it holds exactly; every other number is refused
// with the value and the range, never cut to the member's bits.
TEST(ConverterHelper, GetIntegerTakesOnlyNumbersTheMemberHolds) {
    // Parsing lets the text choose the number's stored kind: "4294967295" becomes an unsigned
    // integer, "-1" a signed one and "-0.0" a double.
    auto const parsed = [](char const* text) { return json::parse(text); };
    EXPECT_EQ(ConverterHelper::getInteger<std::uint32_t>(json(17)), 17u);
    EXPECT_EQ(ConverterHelper::getInteger<std::uint32_t>(json(17.0)), 17u);
    EXPECT_EQ(ConverterHelper::getInteger<std::uint32_t>(parsed("-0.0")), 0u);
    EXPECT_EQ(ConverterHelper::getInteger<std::uint32_t>(parsed("4294967295")), 4294967295u);
    // A boolean reads as 1 into 16 bits but is a type error for the 64-bit type below, as the JSON
    // library's own conversions have it.
    EXPECT_EQ(ConverterHelper::getInteger<std::int16_t>(json(true)), 1);
    EXPECT_EQ(ConverterHelper::getInteger<std::uint64_t>(parsed("18446744073709551615")),
              std::numeric_limits<std::uint64_t>::max());
    // This double is exactly -2^63, so the lowest value has to be accepted from a floating-point
    // number as well.
    EXPECT_EQ(ConverterHelper::getInteger<std::int64_t>(json(-9223372036854775808.0)),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_THROW(ConverterHelper::getInteger<std::uint64_t>(json(true)), json::type_error);
    EXPECT_THROW(ConverterHelper::getInteger<std::uint32_t>(json("5")), json::type_error);
    EXPECT_THROW(ConverterHelper::getInteger<std::uint32_t>(json(nullptr)), json::type_error);
    struct Refused {
        char const* text;
        // A plain function pointer lets one table hold readers of different integer types. The
        // lambdas below capture nothing, so they convert to it, and the text result gives them a
        // common return type.
        std::string (*read)(json const&);
        char const* reason;
    };
    auto const u16 = [](json const& value) { return std::to_string(ConverterHelper::getInteger<std::uint16_t>(value)); };
    auto const u32 = [](json const& value) { return std::to_string(ConverterHelper::getInteger<std::uint32_t>(value)); };
    auto const i32 = [](json const& value) { return std::to_string(ConverterHelper::getInteger<std::int32_t>(value)); };
    auto const i64 = [](json const& value) { return std::to_string(ConverterHelper::getInteger<std::int64_t>(value)); };
    auto const u64 = [](json const& value) { return std::to_string(ConverterHelper::getInteger<std::uint64_t>(value)); };
    // Several rows would look plausible if their bits were cut: 65537 would become 1 in 16 bits,
    // and 4294967396 would become 100 in 32. The text 18446744073709551616 is 2^64, one more than
    // an unsigned 64-bit integer holds, so the parser stores a double and the message shows it in
    // exponent form.
    Refused const refusals[] = {
        {"65536", u16, "65536 is outside 0 to 65535"},
        {"65537", u16, "65537 is outside 0 to 65535"},
        {"4294967296", u32, "4294967296 is outside 0 to 4294967295"},
        {"4294967297", u32, "4294967297 is outside 0 to 4294967295"},
        {"4294967396", u32, "4294967396 is outside 0 to 4294967295"},
        {"-1", u32, "-1 is outside 0 to 4294967295"},
        {"2.9", u32, "2.9 is not a whole number"},
        {"-0.5", u32, "-0.5 is not a whole number"},
        {"1e300", i32, "1e+300 is outside -2147483648 to 2147483647"},
        {"2147483648", i32, "2147483648 is outside -2147483648 to 2147483647"},
        {"-2147483649", i32, "-2147483649 is outside -2147483648 to 2147483647"},
        {"9223372036854775808", i64, "9223372036854775808 is outside -9223372036854775808 to 9223372036854775807"},
        {"18446744073709551616", u64, "1.8446744073709552e+19 is outside 0 to 18446744073709551615"},
        {"-1", u64, "-1 is outside 0 to 18446744073709551615"},
    };
    for (auto const& refused : refusals) {
        try {
            auto const read = refused.read(parsed(refused.text));
            // Reached when the reader returned instead of throwing; the message then shows what
            // the number turned into.
            ADD_FAILURE() << refused.text << " read as " << read;
        } catch (json::out_of_range const& error) {
            EXPECT_EQ(std::string(error.what()), std::string("[json.exception.out_of_range.406] ") + refused.reason);
        }
    }
}
