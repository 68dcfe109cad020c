/*
 * Tests how time points become ISO text, JSON dates and millisecond numbers, and how ISO text is
 * read back. The cases cover times before the epoch, years outside four digits and both ends of
 * the range that can be written. They also fix an asymmetry: writing a time out of range throws,
 * while reading a bad text quietly gives the epoch.
 */
#include "ostrel/core/BasicTimePointHelper.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using std::chrono::milliseconds;

namespace {
TimePoint at(long long ms) { return TimePoint{milliseconds{ms}}; }
}  // namespace

TEST(BasicTimePointHelper, ConvertsTheEpochInEachForm) {
    EXPECT_EQ(BasicTimePointHelper::convertDate(at(0), DateConvertType::IsoText), TagValue("1970-01-01T00:00:00.000"));
    EXPECT_EQ(BasicTimePointHelper::convertDate(at(0), DateConvertType::JsonDate), TagValue("/Date(0)/"));
    auto number = BasicTimePointHelper::convertDate(at(0), DateConvertType::Milliseconds);
    // ASSERT stops the test here if the value is no number, before get<double> is tried on it.
    ASSERT_TRUE(number.isNumber());
    EXPECT_EQ(number.get<double>(), 0.0);
}

TEST(BasicTimePointHelper, NoTimeOrUnknownFormGivesNoValue) {
    EXPECT_FALSE(BasicTimePointHelper::convertDate(std::nullopt, DateConvertType::IsoText).hasValue);
    // The cast makes a form that convertDate does not know; a valid time must still give no value
    // then.
    EXPECT_FALSE(BasicTimePointHelper::convertDate(at(5), static_cast<DateConvertType>(7)).hasValue);
}

TEST(BasicTimePointHelper, KeepsMilliseconds) {
    auto const time = at(1683195630250);  // 2023-05-04T10:20:30.250 UTC
    EXPECT_EQ(BasicTimePointHelper::toIsoText(time), "2023-05-04T10:20:30.250");
    EXPECT_EQ(BasicTimePointHelper::convertDate(time, DateConvertType::JsonDate), TagValue("/Date(1683195630250)/"));
    EXPECT_EQ(BasicTimePointHelperConv::fromString("2023-05-04T10:20:30.250"), time);
}

TEST(BasicTimePointHelperConv, ParsesOrFallsBackToTheEpoch) {
    struct Case {
        char const* text;
        long long ms;
    };
    // The fraction is read as decimals, so .25 is 250 ms and not 25, and half a second before the
    // epoch is -500. The texts expected as 0 are no date, an empty text, a space in place of the
    // T, a 30 February and an hour of 25.
    for (auto const& c : {
             Case{"2023-05-04T10:20:30", 1683195630000},
             Case{"2023-05-04T10:20:30.25", 1683195630250},
             Case{"2023-05-04T10:20:30.2509", 1683195630250},  // cut to the millisecond
             Case{"1969-12-31T23:59:59.500", -500},
             Case{"not a date", 0},
             Case{"", 0},
             Case{"2023-05-04 10:20:30", 0},
             Case{"2023-02-30T10:20:30", 0},
             Case{"2023-05-04T25:20:30", 0},
         }) {
        EXPECT_EQ(BasicTimePointHelperConv::fromString(c.text), at(c.ms)) << c.text;
    }
}

// Beyond the years -32767 to 32767 the date library's year wraps: such a
// time is refused instead of written as a text of another year.
TEST(BasicTimePointHelper, WritesOnlyTheYearsItsTextsCanHold) {
    struct Case {
        TimePoint time;
        char const* text;  // nullptr: refused
    };
    // Each end of the range is tested twice, on the last time that can be written and one
    // millisecond beyond it, so a bound that is off by one shows up.
    for (auto const& c : {
             Case{LATEST_DATE, "32767-12-31T23:59:59.999"},
             Case{EARLIEST_DATE, "-32767-01-01T00:00:00.000"},
             Case{LATEST_DATE + milliseconds{1}, nullptr},
             Case{EARLIEST_DATE - milliseconds{1}, nullptr},
             Case{at(8'640'000'000'000'000), nullptr},
         }) {
        if (c.text) {
            EXPECT_EQ(BasicTimePointHelper::toIsoText(c.time), c.text);
        } else {
            // The failure message prints the raw count, since toIsoText cannot write a time that
            // it refuses.
            EXPECT_THROW(BasicTimePointHelper::toIsoText(c.time), std::out_of_range)
                << c.time.time_since_epoch().count();
        }
    }
}

// Every text toIsoText writes reads back as the same time, across the whole
// range a record column or a user file can hold, not only the four-digit
// years after 1970.
TEST(BasicTimePointHelper, EveryWrittenYearReadsBack) {
    struct Case {
        long long ms;
        char const* text;
    };
    // The first case is one millisecond before the epoch, which must round down to the previous
    // second with .999 and not towards zero. The others cover a negative year, the year 0, a
    // five-digit year and both ends of the range.
    for (auto const& c : {
             Case{-1, "1969-12-31T23:59:59.999"},
             Case{-62'319'888'000'000, "-0005-03-01T00:00:00.000"},
             Case{-62'167'219'200'000, "0000-01-01T00:00:00.000"},
             Case{253'402'300'800'000, "10000-01-01T00:00:00.000"},
             Case{EARLIEST_DATE.time_since_epoch().count(), "-32767-01-01T00:00:00.000"},
             Case{LATEST_DATE.time_since_epoch().count(), "32767-12-31T23:59:59.999"},
         }) {
        // Writing and reading are checked against the same fixed text, so two errors that cancel
        // each other out in a round trip would still be seen.
        EXPECT_EQ(BasicTimePointHelper::toIsoText(at(c.ms)), c.text) << c.ms;
        EXPECT_EQ(BasicTimePointHelperConv::fromString(c.text), at(c.ms)) << c.text;
    }
    // Beyond the date library's years: the epoch, as for any bad text.
    EXPECT_EQ(BasicTimePointHelperConv::fromString("99999-01-01T00:00:00.000"), at(0));
    // A wrapped year would give some other time, so getting exactly the epoch shows that the text
    // was rejected.
    EXPECT_EQ(BasicTimePointHelperConv::fromString("-99999-01-01T00:00:00.000"), at(0));
}
