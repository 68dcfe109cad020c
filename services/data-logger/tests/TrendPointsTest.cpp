/*
 * Tests how TrendPoints::fill closes the gaps in a trend by repeating the earlier point on a grid
 * of whole seconds. Small builders make the request and the samples from plain milliseconds, fill
 * changes the list in place, and the resulting times are compared with the expected ones. The last
 * test covers the limit on the number of points, where the return value and a log line tell that
 * the answer was cut.
 */
#include "TrendPoints.hpp"

#include "ostrel/testing/LogCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace OstrelIot::DataLogger {
namespace {

using ::testing::ElementsAreArray;

TimePoint at(std::int64_t milliseconds) { return TimePoint{std::chrono::milliseconds{milliseconds}}; }

LoggerRequest request(std::int64_t fromMs, std::int64_t toMs, std::uint32_t valueCount) {
    LoggerRequest r;
    // The cut test looks for this id in the log line.
    r.tagId = "2_1_0";
    r.from = at(fromMs);
    r.to = at(toMs);
    r.valueCount = valueCount;
    return r;
}

// Each checksum is made from the sample's own time, so a copy shows which point it came from.
std::vector<LoggerPoint> points(std::vector<std::pair<std::int64_t, double>> const& samples) {
    std::vector<LoggerPoint> result;
    for (auto const& [ms, value] : samples)
        result.push_back(LoggerPoint{value, at(ms), {}, "sum" + std::to_string(ms)});
    return result;
}

// The count is in TimePoint's own unit, so these comparisons hold only while that unit is
// milliseconds.
std::vector<std::int64_t> times(std::vector<LoggerPoint> const& list) {
    std::vector<std::int64_t> result;
    for (auto const& point : list) result.push_back(point.time.time_since_epoch().count());
    return result;
}

TEST(TrendPointsTest, GapsAreFilledWithTheEarlierPointEveryStepFromItsWholeSecond) {
    struct Case {
        char const* name;
        LoggerRequest request;
        std::vector<std::pair<std::int64_t, double>> in;
        std::vector<std::int64_t> out;
    };
    // The step is the span divided by the value count, at least 1 s. With 101 s to 110 s and 3
    // values it is 3 s; counted from the point at 1 s the grid meets 103 s, and 106 s lies past
    // the next point.
    std::vector<Case> const cases{
        {"60 s in 20 steps: 3 s",
         request(60'000, 120'000, 20),
         {{100'000, 1}, {110'000, 2}},
         {100'000, 103'000, 106'000, 109'000, 110'000}},
        {"more values than seconds: 1 s",
         request(0, 5'000, 100),
         {{1'000, 1}, {4'000, 2}},
         {1'000, 2'000, 3'000, 4'000}},
        {"a value count of 0 counts as 1", request(0, 4'000, 0), {{0, 1}, {10'000, 2}}, {0, 4'000, 10'000}},
        {"neighbours far away: copies only inside the span",
         request(100'000, 110'000, 5),
         {{0, 1}, {104'000, 2}, {500'000, 3}},
         {0, 100'000, 102'000, 104'000, 106'000, 108'000, 110'000, 500'000}},
        {"the grid of a neighbour before the span",
         request(101'000, 110'000, 3),
         {{1'000, 1}, {105'000, 2}},
         {1'000, 103'000, 105'000}},
        {"a millisecond part of the span's ends",
         request(100'500, 104'500, 4),
         {{99'000, 1}, {200'000, 2}},
         {99'000, 101'000, 102'000, 103'000, 104'000, 200'000}},
        {"one step apart: nothing between",
         request(0, 60'000, 20),
         {{1'000, 1}, {4'000, 2}, {6'500, 3}},
         {1'000, 4'000, 6'500}},
        {"a millisecond part counts from its own second",
         request(0, 10'000, 10),
         {{1'250, 1}, {3'900, 2}},
         {1'250, 2'000, 3'900}},
        {"one point stays as it is", request(0, 60'000, 20), {{1'000, 1}}, {1'000}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = points(c.in);
        // False means nothing was cut: every case stays far below 1000 points.
        EXPECT_FALSE(TrendPoints::fill(c.request, list, 1000));
        EXPECT_THAT(times(list), ElementsAreArray(c.out));
    }

    auto list = points({{100'000, 1}, {110'000, 2}});
    TrendPoints::fill(request(60'000, 120'000, 20), list, 1000);
    // Index 0 is the point itself, 1 to 3 its copies at 103, 106 and 109 s.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].value, TagValue{1.0});
        EXPECT_EQ(list[i].checksum, "sum100000") << "a filled point carries the earlier point's checksum";
    }
}

TEST(TrendPointsTest, AnAnswerThatWouldGrowWithoutBoundIsCut) {
    OstrelIot::Testing::LogCapture log;
    // Thirty days at one point per second.
    auto list = points({{0, 1}, {30LL * 86'400'000, 2}});
    // The huge value count still gives 1 s steps, so 1000 points run from 0 to 999 s and the later
    // sample is dropped.
    EXPECT_TRUE(TrendPoints::fill(request(0, 30LL * 86'400'000, 4'294'967'295u), list, 1000));
    EXPECT_EQ(list.size(), 1000u);
    EXPECT_EQ(list.back().time, at(999'000));
    EXPECT_TRUE(log.contains("data-logger: A trend of \"2_1_0\""));
}

}  // namespace
}  // namespace OstrelIot::DataLogger
