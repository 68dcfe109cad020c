/*
 * Checks the date and time calls as a script would use them, by name and with a list of arguments.
 * The tables give the call, its arguments, the expected result, the expected error message and,
 * where listed, the arguments afterwards, since these calls write their output there. The fixture
 * pins the time zone first, so local times can be compared with fixed numbers. Only the clock test
 * depends on the current time, and it compares with tolerances.
 */
#include "DateTimeSystemCalls.hpp"
#include "SystemCallTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace OstrelIot::Scripter;
using namespace OstrelIot::Scripter::Testing;

namespace {

// One day in milliseconds, the unit in which DateAdd takes and returns its times.
constexpr double DAY = 86'400'000;

// Local time two hours east of UTC without daylight saving: the results do
// not depend on the machine's zone.
struct FixedZone : testing::Test {
    FixedZone() {
        // In a POSIX zone text the sign is reversed: -2 means two hours ahead of UTC. tzset has to
        // follow, as it makes the C library read the changed variable.
        setenv("TZ", "XYZ-2", 1);
        tzset();
    }
};

TEST_F(FixedZone, AddingIntervals) {
    std::string const versionError = "Invalid value for parameter Version. Valid values are in range [0, 6]";
    // Months and years keep the day where they can and otherwise take the last day of the month:
    // day 30 is 31 January 1970, and one month later is day 58, 28 February. A count of -1 adds
    // nothing, while 4294967295 acts as -1 and moves one hour back. The unit 258 counts as 2, its
    // remainder by 256, and so adds a minute. Refused calls give -1 for too few parameters, -2 for
    // the unit and -3 for an unreadable date.
    CallCase const cases[] = {
        {"DateAdd", {num(0), num(5), num(1)}, 0, "", {num(31 * DAY), num(5), num(1)}},
        {"DateAdd", {num(31 * DAY), num(4), num(-1)}, 0, "", {num(31 * DAY), num(4), num(-1)}},
        {"DateAdd", {num(30 * DAY), num(5), num(1)}, 0, "", {num(58 * DAY), num(5), num(1)}},
        {"DateAdd", {num(30 * DAY + 5), num(6), num(2)}, 0, "", {num(760 * DAY + 5), num(6), num(2)}},
        {"DateAdd", {num(1000), num(0), num(250)}, 0, "", {num(1250), num(0), num(250)}},
        {"DateAdd", {num(0), num(3), num(4294967295.0)}, 0, "", {num(-3'600'000), num(3), num(4294967295.0)}},
        {"DateAdd", {num(0), num(258), num(1)}, 0, "", {num(60'000), num(258), num(1)}},
        {"DateAdd", {num(0), num(7), num(1)}, -2, versionError},
        {"DateAdd",
         {num(0), num(1)},
         -1,
         "Invalid number of parameters for function. Expected at least 3 parameters but only got 2"},
        {"DateStringAdd",
         {text("2024-01-31"), text("%F"), num(5), num(1)},
         0,
         "",
         {text("2024-02-29"), text("%F"), num(5), num(1)}},
        {"DateStringAdd",
         {text("2024-02-29 10:00:00"), text("%F %T"), num(6), num(1)},
         0,
         "",
         {text("2025-02-28 10:00:00.000"), text("%F %T"), num(6), num(1)}},
        {"DateStringAdd", {text("x"), text("%F"), num(5), num(1)}, -3, "", {text("x"), text("%F"), num(5), num(1)}},
        {"DateStringAdd", {text("2024-01-31"), text("%F"), num(9), num(1)}, -2, versionError},
    };
    runCases(cases);
}

// Times are nanoseconds since 1970 inside: past 2262-04-11 they would wrap
// around. A time out of range is -3 and changes nothing.
TEST_F(FixedZone, AddingPastTheYear2262IsOutOfRange) {
    // The largest signed 64-bit number of nanoseconds, cut to whole milliseconds.
    double const lastMillisecond = 9'223'372'036'854;  // 2262-04-11T23:47:16.854
    double const year2262 = 9'223'372'000'000;         // 2262-04-11T23:46:40
    // The limit is tested from both sides. From 1970, 292 years lead to 1 January 2262, which
    // still fits, and 293 do not; a year added to 1 March 2261 fits, but added to 1 May 2261 it
    // passes 11 April 2262. A time already past the limit is refused even when zero is added.
    // DateToAbs reports such a date with -2, not -3.
    CallCase const cases[] = {
        {"DateAdd", {num(lastMillisecond - 1), num(0), num(1)}, 0, "", {num(lastMillisecond), num(0), num(1)}},
        {"DateAdd", {num(lastMillisecond), num(0), num(1)}, -3, "", {num(lastMillisecond), num(0), num(1)}},
        {"DateAdd",
         {num(lastMillisecond + 1000), num(0), num(0)},
         -3,
         "",
         {num(lastMillisecond + 1000), num(0), num(0)}},
        {"DateAdd", {num(0), num(4), num(2147483647)}, -3, "", {num(0), num(4), num(2147483647)}},
        {"DateAdd", {num(0), num(5), num(2147483647)}, -3, "", {num(0), num(5), num(2147483647)}},
        {"DateAdd", {num(year2262), num(6), num(1)}, -3, "", {num(year2262), num(6), num(1)}},
        {"DateAdd", {num(0), num(6), num(292)}, 0, "", {num(9'214'646'400'000), num(6), num(292)}},
        {"DateAdd", {num(0), num(6), num(293)}, -3, "", {num(0), num(6), num(293)}},
        {"DateStringAdd",
         {text("2261-05-01"), text("%F"), num(6), num(1)},
         -3,
         "",
         {text("2261-05-01"), text("%F"), num(6), num(1)}},
        {"DateStringAdd",
         {text("2261-03-01"), text("%F"), num(6), num(1)},
         0,
         "",
         {text("2262-03-01"), text("%F"), num(6), num(1)}},
        {"DateStringAdd",
         {text("3000-01-01"), text("%F"), num(0), num(0)},
         -3,
         "",
         {text("3000-01-01"), text("%F"), num(0), num(0)}},
        {"DateToAbs", {text("3000-01-01"), text("%F"), num(7)}, -2, "", {text("3000-01-01"), text("%F"), num(7)}},
    };
    runCases(cases);
    // Called directly, the calculation answers an unknown unit with a logic_error; through DateAdd
    // the same unit 7 is a parameter error with -2.
    EXPECT_THROW((void)SystemCalls::DateTimeSystemCalls::calcDateAdd(0, 7, 1), std::logic_error);
}

TEST_F(FixedZone, ConvertingTimes) {
    // TimeToAbs returns seconds for six arguments and milliseconds with a numeric seventh: 10
    // seconds and 5 give 10005, while a seventh argument of text is ignored. Days outside the
    // month carry over: day 0 of March is 28 February, 58 days after the start of 1970, and 32
    // January is 1 February. AbsToTime likewise reads its first argument as milliseconds when
    // there are eight, and takes -5 as 0. The index 269 is 13 after the remainder by 256, so Time
    // refuses both.
    CallCase const cases[] = {
        {"TimeToAbs", {num(1), num(1), num(1970), num(0), num(0), num(10)}, 10},
        {"TimeToAbs", {num(1), num(1), num(1970), num(0), num(0), num(10), num(5)}, 10005},
        {"TimeToAbs", {num(1), num(1), num(1970), num(0), num(0), num(10), text("5")}, 10},
        {"TimeToAbs", {num(0), num(3), num(1970), num(0), num(0), num(0)}, 58 * 86400},
        {"TimeToAbs", {num(32), num(1), num(1970), num(0), num(0), num(0)}, 31 * 86400},
        {"TimeToAbs",
         {num(1), num(1), num(1970), num(0), num(0)},
         -1,
         "Invalid number of parameters for function. Expected at least 6 parameters but only got 5"},
        {"AbsToTime",
         {num(86399), num(0), num(0), num(0), num(0), num(0), num(0)},
         0,
         "",
         {num(86399), num(1), num(1), num(1970), num(23), num(59), num(59)}},
        {"AbsToTime",
         {num(86'399'500), num(0), num(0), num(0), num(0), num(0), num(0), num(0)},
         0,
         "",
         {num(86'399'500), num(1), num(1), num(1970), num(23), num(59), num(59), num(500)}},
        {"AbsToTime",
         {num(-5), num(9), num(9), num(9), num(9), num(9), num(9)},
         0,
         "",
         {num(-5), num(1), num(1), num(1970), num(0), num(0), num(0)}},
        {"DateToString",
         {num(1000), text("%F %T"), text("")},
         0,
         "",
         {num(1000), text("%F %T"), text("1970-01-01 00:00:01.000000000")}},
        {"DateToAbs", {text("1970-01-02"), text("%F"), num(0)}, 0, "", {text("1970-01-02"), text("%F"), num(DAY)}},
        {"DateToAbs", {text("1970-13-01"), text("%F"), num(7)}, -2, "", {text("1970-13-01"), text("%F"), num(7)}},
        {"TimeUtcToLocal", {num(1000)}, 0, "", {num(7'201'000)}},
        {"TimeLocalToUtc", {num(7'201'000)}, 0, "", {num(1000)}},
        {"Time", {num(13)}, -1, "Invalid value for parameter Index. Valid values are in range [0, 12]"},
        {"Time", {num(269)}, -1, "Invalid value for parameter Index. Valid values are in range [0, 12]"},
    };
    runCases(cases);
}

TEST_F(FixedZone, TheClockInLocalTime) {
    // Makes a new argument list for each call, so no call sees what an earlier one left behind.
    auto const call = [](double index) {
        SystemCallValues values{num(index)};
        return callByName("Time", values).value;
    };
    // The two readings of std::time enclose the calls, which bounds the UTC result without knowing
    // the time in advance.
    auto const before = static_cast<double>(std::time(nullptr));
    auto const utc = call(12);
    auto const local = call(8);
    auto const after = static_cast<double>(std::time(nullptr));
    EXPECT_GE(utc, before);
    // std::time reads the coarse clock, which may still show the second
    // before the one the system clock has just begun.
    EXPECT_LE(utc, after + 1);
    // The fixture's offset is 7200 seconds. The tolerance of 1 allows for a second that begins
    // between the two calls.
    EXPECT_NEAR(local - utc, 7200, 1);
    EXPECT_NEAR(call(10), call(12), 1);
    EXPECT_EQ(call(258), call(2));
    std::time_t const now = static_cast<std::time_t>(call(8));
    std::tm fields{};
    // The number already includes the local offset, so gmtime_r splits it into fields without
    // adding the offset a second time.
    gmtime_r(&now, &fields);
    // tm_year counts from 1900.
    EXPECT_EQ(call(2), fields.tm_year + 1900);
    EXPECT_GE(call(9), 0);
    EXPECT_LE(call(9), 999);
    EXPECT_GE(call(3), 0);
    EXPECT_LE(call(3), 6);
}

}  // namespace
