/*
 * Pins the truth tables of the weak comparisons, whose recurring rule is that a pair which cannot
 * be compared yields true, so it filters nothing out. Tables of operand pairs go through check(),
 * which calls the comparison by pointer and names the failing pair; between() takes two bounds and
 * so has a table and loop of its own. The rows where the two operands differ in kind, or one is
 * missing, matter most: they fix results that ordinary comparison operators would not give.
 */
#include "ostrel/core/WeakTagValueComparatorHelper.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace OstrelIot;
using Helper = WeakTagValueComparatorHelper;

namespace {

// No operand at all, as opposed to `empty` below, which is an operand that holds no value.
std::optional<TagValue> const absent;
TagValue const empty;

// Puts the index of the held alternative before the text, so that a failure message tells the
// number 5 from the text "5".
std::string describe(TagValue const& v) {
    if (!v.hasValue) return "<none>";
    return std::to_string(v.value.index()) + ":" + v.toString();
}

struct Pair {
    TagValue a;
    std::optional<TagValue> b;
    bool expected;
};

// A failed row is reported and the rest still run. Every table fails at the same line in here, so
// `operation` is what tells which comparison broke.
void check(char const* operation, bool (*compare)(TagValue const&, std::optional<TagValue> const&),
           std::vector<Pair> const& cases) {
    for (auto const& c : cases) {
        EXPECT_EQ(compare(c.a, c.b), c.expected)
            << operation << "(" << describe(c.a) << ", " << (c.b ? describe(*c.b) : "absent") << ")";
    }
}

}  // namespace

// An absent operand gives false here, while smaller, between and like let it pass. A boolean
// matches a number by whether that is non-zero: true equals 2.0, which turning true into 1.0 would
// miss. "{:g}" keeps six significant digits, so 1.0000001 and 1.0000002 both read "1".
TEST(WeakTagValueComparatorHelper, Equal) {
    check("equal", &Helper::equal,
          {
              {5.0, absent, false},
              {5.0, TagValue(5.0), true},
              {5.0, TagValue("5.0"), true},
              {5.0, TagValue(" 5abc"), true},  // the longest numeric prefix
              {5.0, TagValue("6"), false},
              {5.0, TagValue("five"), true},  // a text that is no number does not filter
              {TagValue("5.0"), TagValue(5.0), true},
              {TagValue("x"), TagValue(5.0), true},
              {TagValue("4"), TagValue(5.0), false},
              {true, TagValue(2.0), true},
              {false, TagValue(0.0), true},
              {true, TagValue(0.0), false},
              {TagValue("a"), TagValue("b"), false},
              {TagValue("a"), TagValue("a"), true},
              {1.0000001, TagValue(1.0000002), true},  // equal in their "{:g}" texts
              {1.0, TagValue(2.0), false},
              {true, TagValue("true"), true},
              {false, TagValue(true), false},
              {empty, TagValue(""), true},  // the has-value flags are not compared
              {empty, TagValue("x"), false},
          });
}

// The order is strict (2.0 is not smaller than 2.0) and applies to numbers and numeric texts; two
// booleans pass, even true against false.
TEST(WeakTagValueComparatorHelper, Smaller) {
    check("smaller", &Helper::smaller,
          {
              {1.0, TagValue(2.0), true},
              {2.0, TagValue(1.0), false},
              {2.0, TagValue(2.0), false},
              {1.0, absent, true},
              {1.0, TagValue("2"), true},
              {3.0, TagValue("2"), false},
              {3.0, TagValue("two"), true},
              {TagValue("1"), TagValue(2.0), true},
              {TagValue("3"), TagValue(2.0), false},
              {TagValue("three"), TagValue(2.0), true},
              {TagValue("b"), TagValue("a"), true},  // texts are never filtered
              {true, TagValue(false), true},
              {empty, TagValue(1.0), true},
          });
}

// Both bounds are inclusive, and a bound that is absent or a text does not limit: 5.0 passes a
// maximum of "4". NaN passes too, so a check written as minimum <= a && a <= maximum would break
// that row.
TEST(WeakTagValueComparatorHelper, Between) {
    struct Case {
        TagValue a;
        std::optional<TagValue> minimum, maximum;
        bool expected;
    };
    std::vector<Case> const cases = {
        {5.0, TagValue(1.0), TagValue(4.0), false},
        {0.0, TagValue(1.0), TagValue(4.0), false},
        {1.0, TagValue(1.0), TagValue(4.0), true},
        {4.0, TagValue(1.0), TagValue(4.0), true},
        {5.0, TagValue(1.0), absent, true},
        {5.0, TagValue(1.0), TagValue("4"), true},
        {TagValue("5"), TagValue(1.0), TagValue(4.0), true},
        {empty, TagValue(1.0), TagValue(4.0), true},
        {std::numeric_limits<double>::quiet_NaN(), TagValue(1.0), TagValue(4.0), true},
    };
    for (auto const& c : cases) EXPECT_EQ(Helper::between(c.a, c.minimum, c.maximum), c.expected) << describe(c.a);
}

TEST(WeakTagValueComparatorHelper, TextMatches) {
    // The explicit lengths keep the zero bytes, at which a plain literal would end. In the long
    // row without a match, a naive search tries 95,904 starts of up to 4,097 bytes each, about 393
    // million comparisons.
    check("like", &Helper::like,
          {
              {TagValue("Pump 3 failed"), TagValue("3 fa"), true},
              {TagValue("Pump"), TagValue("pump"), false},
              {TagValue("Pump"), TagValue(""), true},
              {TagValue("Pu"), TagValue("Pump"), false},
              {TagValue(std::string("a\0b", 3)), TagValue(std::string("\0b", 2)), true},
              {TagValue(std::string("a\0b", 3)), TagValue(std::string("\0c", 2)), false},
              // The shape that a search comparing the operand again at every
              // occurrence of its first byte takes longest over.
              {TagValue(std::string(100'000, 'a') + "b"), TagValue(std::string(4096, 'a') + "b"), true},
              {TagValue(std::string(100'000, 'a')), TagValue(std::string(4096, 'a') + "b"), false},
              {TagValue("Pump"), absent, true},
              {TagValue("Pump"), TagValue(1.0), true},
              {3.0, TagValue("x"), true},
          });
    check("startsWith", &Helper::startsWith,
          {
              {TagValue("abab"), TagValue("ab"), true},
              {TagValue("abab"), TagValue("ba"), false},
              {TagValue("ab"), TagValue("abc"), false},
              {true, TagValue("x"), true},
          });
    // An operand longer than the text must give false without reading before the text's start. A
    // value that is no text passes, although equal() tells `empty` from "x".
    check("endsWith", &Helper::endsWith,
          {
              {TagValue("abab"), TagValue("ab"), true},
              {TagValue("abab"), TagValue("ba"), false},
              {TagValue("ab"), TagValue("abc"), false},
              {TagValue("ab"), TagValue(""), true},
              {empty, TagValue("x"), true},
          });
}
