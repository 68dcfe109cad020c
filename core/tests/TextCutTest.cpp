/*
 * Checks that UTF-8 text is shortened to a byte limit without splitting a character, and that a
 * cut text ends in an ellipsis when the limit leaves room for it. A table drives cutWithMark;
 * utf8CutLength is tried with every limit from zero to past the end of one text.
 */
#include "ostrel/core/TextCut.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace OstrelIot;

namespace {

// The name also becomes the suffix of the test's name, so it has to be unique and made of letters
// and digits.
struct CutCase {
    char const* name;
    std::string text;
    std::size_t limit;
    std::string expected;
};

// "ä" is two bytes, "€" three, "𝄞" four.
CutCase const CASES[] = {
    {"ShortTextStays", "Pump", 8, "Pump"},
    {"TextOfTheLimitStays", "Pump 1", 6, "Pump 1"},
    {"AsciiIsCutWithTheMark", "Pump stopped", 8, "Pump \xE2\x80\xA6"},
    {"TwoByteCharacterIsNotSplit", "a\xC3\xA4\xC3\xA4\xC3\xA4", 6, "a\xC3\xA4\xE2\x80\xA6"},
    {"ThreeByteCharacterIsNotSplit", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 8, "\xE2\x82\xAC\xE2\x80\xA6"},
    {"FourByteCharacterIsNotSplit", "\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E", 6, "\xE2\x80\xA6"},
    {"LimitBelowTheMarkKeepsWholeCharacters", "\xC3\xA4\xC3\xA4", 2, "\xC3\xA4"},
    {"BrokenUtf8EndsBeforeItsContinuationBytes", std::string("ab\x80\x80\x80\x80", 6), 5, "a\xE2\x80\xA6"},
};

void PrintTo(CutCase const& c, std::ostream* out) { *out << c.name; }

class TextCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(TextCut, CutsAtACharacterBoundaryWithinTheLimit) {
    // The mark takes three bytes: "Pump stopped" with limit 8 keeps five, "Pump ", and adds it.
    auto const& c = GetParam();
    auto text = c.text;
    bool const cut = cutWithMark(text, c.limit);
    EXPECT_EQ(text, c.expected);
    EXPECT_LE(text.size(), c.limit);
    EXPECT_EQ(cut, c.text.size() > c.limit);
}

INSTANTIATE_TEST_SUITE_P(Cases, TextCut, ::testing::ValuesIn(CASES),
                         [](::testing::TestParamInfo<CutCase> const& info) { return std::string(info.param.name); });

TEST(TextCutLength, NeverEndsInsideACharacter) {
    std::string const text = "\xC3\xA4\xE2\x82\xAC\xF0\x9D\x84\x9E";
    // The characters end at bytes 2, 5 and 9, so limit 4 gives 2 and limit 10 gives the full 9.
    std::size_t const expected[] = {0, 0, 2, 2, 2, 5, 5, 5, 5, 9, 9};
    for (std::size_t limit = 0; limit < std::size(expected); ++limit) {
        EXPECT_EQ(utf8CutLength(text, limit), expected[limit]) << "limit " << limit;
    }
}

}  // namespace
