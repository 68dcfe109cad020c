/*
 * Checks what narrowing a number to a smaller type reports and which value it holds when the
 * number doesn't fit. The integer cases turn the result into text with describe() and the wanted
 * outcome with expected(), which itself uses describe(), so both sides are worded alike and differ
 * just in fit or held value. Truncating and rounding conversions are tested apart because they
 * treat fractions differently. Floats and the wording of fault messages come last. The tests share
 * constants but no changing state, so their order doesn't matter.
 */
#include "ostrel/core/NumberFit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace OstrelIot;

namespace {

// NaN compares false with every number, so range comparisons alone can't sort it to either end; it
// has a fit of its own.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Past either end of every integer type, yet a value a float can hold, hence Above or Below for
// integers and Exact for floats.
constexpr double Inf = std::numeric_limits<double>::infinity();

// Gives text such as "Above held 32767", so a failed comparison prints both parts in readable
// form. std::to_string promotes 8-bit integers to int, so they appear as numbers and not as
// characters.
template <typename T>
std::string describe(Narrowed<T> const& narrowed) {
    // Indexed by the value of Fit, so the order here has to follow the enumeration, and a new
    // enumerator needs an entry, or the index runs past the array.
    static char const* const names[] = {"Exact", "Fraction", "Below", "Above", "NotANumber"};
    return std::string(names[static_cast<int>(narrowed.fit)]) + " held " + std::to_string(narrowed.held);
}

// The caller names T, so the literal is converted to the target type before it is described. The
// text doesn't carry the type.
template <typename T>
std::string expected(Fit fit, T held) {
    return describe(Narrowed<T>{fit, held});
}

}  // namespace

// The boundary values of every width, from a double as a device value or a
// scaled write arrives: each fits exactly, has a fraction, or lies past one
// end, and the held value is the nearest one the type has.
TEST(NumberFit, DoublesToEveryIntegerWidth) {
    EXPECT_EQ(describe(narrowNumber<std::int16_t>(32767.0)), expected<std::int16_t>(Fit::Exact, 32767));
    EXPECT_EQ(describe(narrowNumber<std::int16_t>(32768.0)), expected<std::int16_t>(Fit::Above, 32767));
    EXPECT_EQ(describe(narrowNumber<std::int16_t>(-32769.0)), expected<std::int16_t>(Fit::Below, -32768));
    EXPECT_EQ(describe(narrowNumber<std::int16_t>(70000.0)), expected<std::int16_t>(Fit::Above, 32767));
    // Negative zero equals zero, so it isn't below the range, and an integer holds it as plain 0.
    EXPECT_EQ(describe(narrowNumber<std::int16_t>(-0.0)), expected<std::int16_t>(Fit::Exact, 0));
    // The fraction is cut toward zero: -2.9 holds -2, where rounding down would give -3.
    EXPECT_EQ(describe(narrowNumber<std::int16_t>(2.9)), expected<std::int16_t>(Fit::Fraction, 2));
    EXPECT_EQ(describe(narrowNumber<std::int16_t>(-2.9)), expected<std::int16_t>(Fit::Fraction, -2));
    // Converting a double outside the integer's range is undefined in C++, so the range has to be
    // settled before any cast.
    EXPECT_EQ(describe(narrowNumber<std::int16_t>(1e300)), expected<std::int16_t>(Fit::Above, 32767));
    EXPECT_EQ(describe(narrowNumber<std::int16_t>(NaN)), expected<std::int16_t>(Fit::NotANumber, 0));
    EXPECT_EQ(describe(narrowNumber<std::int16_t>(Inf)), expected<std::int16_t>(Fit::Above, 32767));
    EXPECT_EQ(describe(narrowNumber<std::int16_t>(-Inf)), expected<std::int16_t>(Fit::Below, -32768));

    EXPECT_EQ(describe(narrowNumber<std::uint16_t>(65535.0)), expected<std::uint16_t>(Fit::Exact, 65535));
    EXPECT_EQ(describe(narrowNumber<std::uint16_t>(65536.0)), expected<std::uint16_t>(Fit::Above, 65535));
    // Held at the nearest end, 0, and not wrapped around to 65535.
    EXPECT_EQ(describe(narrowNumber<std::uint16_t>(-1.0)), expected<std::uint16_t>(Fit::Below, 0));
    EXPECT_EQ(describe(narrowNumber<std::uint16_t>(-0.0)), expected<std::uint16_t>(Fit::Exact, 0));
    // Whose whole part is 0: the fraction alone is dropped.
    EXPECT_EQ(describe(narrowNumber<std::uint16_t>(-0.5)), expected<std::uint16_t>(Fit::Fraction, 0));

    EXPECT_EQ(describe(narrowNumber<std::int8_t>(127.0)), expected<std::int8_t>(Fit::Exact, 127));
    EXPECT_EQ(describe(narrowNumber<std::int8_t>(128.0)), expected<std::int8_t>(Fit::Above, 127));
    EXPECT_EQ(describe(narrowNumber<std::int8_t>(-129.0)), expected<std::int8_t>(Fit::Below, -128));
    EXPECT_EQ(describe(narrowNumber<std::uint8_t>(255.0)), expected<std::uint8_t>(Fit::Exact, 255));
    EXPECT_EQ(describe(narrowNumber<std::uint8_t>(256.0)), expected<std::uint8_t>(Fit::Above, 255));
    EXPECT_EQ(describe(narrowNumber<std::uint8_t>(-1.0)), expected<std::uint8_t>(Fit::Below, 0));

    // A double has 53 bits of precision, so the 32-bit limits and their neighbours are exact and
    // can be tested one apart.
    EXPECT_EQ(describe(narrowNumber<std::int32_t>(2147483647.0)), expected<std::int32_t>(Fit::Exact, 2147483647));
    EXPECT_EQ(describe(narrowNumber<std::int32_t>(2147483648.0)), expected<std::int32_t>(Fit::Above, 2147483647));
    EXPECT_EQ(describe(narrowNumber<std::int32_t>(-2147483649.0)),
              expected<std::int32_t>(Fit::Below, std::numeric_limits<std::int32_t>::min()));
    EXPECT_EQ(describe(narrowNumber<std::uint32_t>(4294967295.0)), expected<std::uint32_t>(Fit::Exact, 4294967295u));
    EXPECT_EQ(describe(narrowNumber<std::uint32_t>(4294967297.0)), expected<std::uint32_t>(Fit::Above, 4294967295u));
    // Past the int32 maximum of 2147483647 but within the uint32 range.
    EXPECT_EQ(describe(narrowNumber<std::uint32_t>(3e9)), expected<std::uint32_t>(Fit::Exact, 3000000000u));

    // 2^63 is one past the int64's maximum; 2^64 one past the uint64's.
    EXPECT_EQ(describe(narrowNumber<std::int64_t>(9223372036854775808.0)),
              expected<std::int64_t>(Fit::Above, std::numeric_limits<std::int64_t>::max()));
    // The range isn't symmetric: -2^63 is the minimum itself, while +2^63 is outside. The maximum,
    // 2^63 - 1, has no exact double and rounds up to 2^63, so a "greater than the maximum" test
    // done in doubles would let 2^63 through.
    EXPECT_EQ(describe(narrowNumber<std::int64_t>(-9223372036854775808.0)),
              expected<std::int64_t>(Fit::Exact, std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(describe(narrowNumber<std::uint64_t>(9223372036854775808.0)),
              expected<std::uint64_t>(Fit::Exact, std::uint64_t{1} << 63));
    EXPECT_EQ(describe(narrowNumber<std::uint64_t>(18446744073709551616.0)),
              expected<std::uint64_t>(Fit::Above, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(describe(narrowNumber<std::uint64_t>(-1.0)), expected<std::uint64_t>(Fit::Below, 0));
    EXPECT_EQ(describe(narrowNumber<std::uint64_t>(1e300)),
              expected<std::uint64_t>(Fit::Above, std::numeric_limits<std::uint64_t>::max()));
}

// A device's integer takes the nearest whole number: a fraction is rounded
// (halves away from zero), never cut; what lies past the range after the
// rounding is outside it.
TEST(NumberFit, WritesToDeviceIntegersRoundToTheNearestWholeNumber) {
    struct Case {
        double value;
        Fit fit;
        std::int16_t held;
    };
    // Rounding comes before the range check: 32767.4 becomes 32767 and fits, 32767.5 becomes 32768
    // and is above, -32768.5 becomes -32769 and is below. 12.5 gives 13, where rounding halves to
    // even would give 12. No row expects Fraction, as a rounded number has none.
    for (auto const& c : std::vector<Case>{{12.7, Fit::Exact, 13},
                                           {12.2, Fit::Exact, 12},
                                           {12.5, Fit::Exact, 13},
                                           {-12.5, Fit::Exact, -13},
                                           {-12.7, Fit::Exact, -13},
                                           {412.6, Fit::Exact, 413},
                                           {-0.0, Fit::Exact, 0},
                                           {-0.4, Fit::Exact, 0},
                                           {32767.4, Fit::Exact, 32767},
                                           {32767.5, Fit::Above, 32767},
                                           {-32768.5, Fit::Below, -32768},
                                           {70000.0, Fit::Above, 32767},
                                           {1e300, Fit::Above, 32767},
                                           {Inf, Fit::Above, 32767},
                                           {-Inf, Fit::Below, -32768},
                                           {NaN, Fit::NotANumber, 0}}) {
        // All rows fail on this one line, so the value is printed to tell them apart.
        EXPECT_EQ(describe(narrowRounded<std::int16_t>(c.value)), expected<std::int16_t>(c.fit, c.held)) << c.value;
    }
    // -0.4 rounds to negative zero and fits; -0.5 rounds to -1 and is below. narrowNumber reports
    // that same -0.5 as a Fraction holding 0.
    EXPECT_EQ(describe(narrowRounded<std::uint16_t>(-0.4)), expected<std::uint16_t>(Fit::Exact, 0));
    EXPECT_EQ(describe(narrowRounded<std::uint16_t>(-0.5)), expected<std::uint16_t>(Fit::Below, 0));
    EXPECT_EQ(describe(narrowRounded<std::uint32_t>(4294967294.6)), expected<std::uint32_t>(Fit::Exact, 4294967295u));
    EXPECT_EQ(describe(narrowRounded<std::int64_t>(9223372036854775808.0)),
              expected<std::int64_t>(Fit::Above, std::numeric_limits<std::int64_t>::max()));
}

// Whole numbers as a JSON parser holds them (signed, unsigned, or a double
// past 64 bits) and 64-bit integers narrowed to smaller ones.
TEST(NumberFit, JsonNumbersAndWideIntegers) {
    // Parsing from text lets the parser choose how the number is stored, which a C++ literal would
    // fix beforehand.
    auto const json = [](char const* text) { return nlohmann::json::parse(text); };
    EXPECT_EQ(describe(narrowNumber<std::uint32_t>(json("4294967295"))),
              expected<std::uint32_t>(Fit::Exact, 4294967295u));
    // 2^32 and, next, 2^32 + 1: a plain cast would wrap them to the harmless-looking 0 and 1.
    EXPECT_EQ(describe(narrowNumber<std::uint32_t>(json("4294967296"))),
              expected<std::uint32_t>(Fit::Above, 4294967295u));
    EXPECT_EQ(describe(narrowNumber<std::uint32_t>(json("4294967297"))),
              expected<std::uint32_t>(Fit::Above, 4294967295u));
    EXPECT_EQ(describe(narrowNumber<std::uint32_t>(json("-1"))), expected<std::uint32_t>(Fit::Below, 0));
    EXPECT_EQ(describe(narrowNumber<std::uint32_t>(json("2.9"))), expected<std::uint32_t>(Fit::Fraction, 2));
    EXPECT_EQ(describe(narrowNumber<std::uint32_t>(json("-0.0"))), expected<std::uint32_t>(Fit::Exact, 0));
    EXPECT_EQ(describe(narrowNumber<std::uint32_t>(json("1e300"))),
              expected<std::uint32_t>(Fit::Above, 4294967295u));
    // A boolean isn't taken as 1, nor a string of digits as its number; both hold 0.
    EXPECT_EQ(describe(narrowNumber<std::uint32_t>(json("true"))), expected<std::uint32_t>(Fit::NotANumber, 0));
    EXPECT_EQ(describe(narrowNumber<std::uint32_t>(json("\"5\""))), expected<std::uint32_t>(Fit::NotANumber, 0));
    // Stored as an unsigned integer and compared as one. By way of a double it would round up to
    // 2^64 and count as Above.
    EXPECT_EQ(describe(narrowNumber<std::uint64_t>(json("18446744073709551615"))),
              expected<std::uint64_t>(Fit::Exact, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(describe(narrowNumber<std::uint64_t>(json("18446744073709551616"))),
              expected<std::uint64_t>(Fit::Above, std::numeric_limits<std::uint64_t>::max()));
    // Fits the parser's unsigned 64 bits, so it arrives as an integer one past the int64 maximum;
    // a cast could turn it into the minimum.
    EXPECT_EQ(describe(narrowNumber<std::int64_t>(json("9223372036854775808"))),
              expected<std::int64_t>(Fit::Above, std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(describe(narrowNumber<std::int32_t>(json("70000"))), expected<std::int32_t>(Fit::Exact, 70000));
    EXPECT_EQ(describe(narrowNumber<std::int16_t>(json("70000"))), expected<std::int16_t>(Fit::Above, 32767));

    // Plain casts would give 251 for -5, 44 for 300 and, for 65540 as a uint16, 4.
    EXPECT_EQ(describe(narrowNumber<std::uint8_t>(std::int64_t{-5})), expected<std::uint8_t>(Fit::Below, 0));
    EXPECT_EQ(describe(narrowNumber<std::uint8_t>(std::int64_t{300})), expected<std::uint8_t>(Fit::Above, 255));
    EXPECT_EQ(describe(narrowNumber<std::uint16_t>(std::uint32_t{65540})), expected<std::uint16_t>(Fit::Above, 65535));
    EXPECT_EQ(describe(narrowNumber<std::int64_t>(std::numeric_limits<std::uint64_t>::max())),
              expected<std::int64_t>(Fit::Above, std::numeric_limits<std::int64_t>::max()));
    // Comparing signed with unsigned directly would convert -1 to the uint64 maximum and make it
    // seem to fit.
    EXPECT_EQ(describe(narrowNumber<std::uint64_t>(std::int64_t{-1})), expected<std::uint64_t>(Fit::Below, 0));
}

TEST(NumberFit, FloatsKeepTheirRangeAndReasonsNameValueAndRange) {
    // 0.1F differs slightly from the double 0.1, yet the fit is Exact: for floats it speaks of
    // range and not of lost precision.
    EXPECT_EQ(narrowToFloat(0.1).fit, Fit::Exact);
    EXPECT_EQ(narrowToFloat(0.1).held, 0.1F);
    // The largest float is about 3.4e38. A finite number past it is out of range, while infinity,
    // two lines on, is carried over as it is.
    EXPECT_EQ(narrowToFloat(1e300).fit, Fit::Above);
    EXPECT_EQ(narrowToFloat(-1e300).fit, Fit::Below);
    EXPECT_EQ(narrowToFloat(Inf).fit, Fit::Exact);
    EXPECT_EQ(narrowToFloat(NaN).fit, Fit::NotANumber);

    // The texts are compared in full, so a change of wording or number format fails here. The
    // range comes from the type argument, and the value may be a double, a JSON number or an
    // integer.
    EXPECT_EQ(fitFault<std::int16_t>(Fit::Above, 70000.0), "70000 is outside -32768 to 32767");
    EXPECT_EQ(fitFault<std::uint32_t>(Fit::Above, nlohmann::json::parse("4294967297")),
              "4294967297 is outside 0 to 4294967295");
    EXPECT_EQ(fitFault<std::uint32_t>(Fit::Fraction, 2.9), "2.9 is not a whole number");
    EXPECT_EQ(fitFault<std::int8_t>(Fit::NotANumber, NaN), "nan is not a number");
    // The limits of an 8-bit type have to print as numbers, although its C++ type is a character
    // type.
    EXPECT_EQ(fitFault<std::uint8_t>(Fit::Below, std::int64_t{-5}), "-5 is outside 0 to 255");
    EXPECT_EQ(fitFault<std::int16_t>(Fit::Above, 1e300), "1e+300 is outside -32768 to 32767");
    EXPECT_EQ(floatFitFault(Fit::Above, 1e300), "1e+300 is outside the range of a float");
}
