#include "DataLoggerHandling.hpp"

#include "ostrel/testing/TagDefinitions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace OstrelIot::TessalWebserver {
namespace {

TimePoint at(std::int64_t milliseconds) { return TimePoint{std::chrono::milliseconds{milliseconds}}; }

// A logged value's time is a signed number of milliseconds: a value logged
// before 1970 (a device clock never set) is not shown near year 584 million.
TEST(TrendExport, LoggedValueTimesKeepTheirSign) {
    for (std::int64_t const ms : {std::int64_t{1'683'195'630'250}, std::int64_t{0}, std::int64_t{-86'400'000}}) {
        auto const json = DataLoggerHandling::LoggerPointToJson(LoggerPoint{1.5, at(ms), "2_1_0", ""});
        EXPECT_EQ(json["ValueTime"], "/Date(" + std::to_string(ms) + ")/");
        EXPECT_EQ(json["Value"], 1.5);
    }
}

TEST(TrendExport, ColumnsAreNamedAfterTheTagsAndGapsRepeatTheLastValue) {
    TagDefinitionIndex const definitions(
        makeTagDefinitionList({Testing::tagDefinition("2_1", "Level", TagType::Numeric),
                               Testing::tagDefinition("2_2", "Zone;Temp", TagType::Numeric, 4),
                               Testing::tagDefinition("3_3", "=Batch", TagType::String)}));
    GroupedTrendExportData data;
    data[at(1000)] = {{"2_1_0", 1.5}, {"3_3_0", "=HYPERLINK(\"x\")"}};
    data[at(2000)] = {{"2_2_3", 1234567.0}, {"2_9_0", TagValue{}}};
    data[at(3250)] = {{"2_1_0", -2.0}, {"3_3_0", "a;b"}};
    EXPECT_EQ(DataLoggerCSVExporter::exportData(data, definitions),
              "Time;Level;\"Zone;Temp[3]\";2_9_0;'=Batch\r\n"
              "1970-01-01T00:00:01.000;1.5;;;\"'=HYPERLINK(\"\"x\"\")\"\r\n"
              "1970-01-01T00:00:02.000;1.5;1.23457e+06;;\"'=HYPERLINK(\"\"x\"\")\"\r\n"
              "1970-01-01T00:00:03.250;-2;1.23457e+06;;\"a;b\"");
    EXPECT_EQ(DataLoggerCSVExporter::exportData({}, definitions), "Time;\r\n");
    data[at(4000)] = {{"not an element", 1.0}};
    EXPECT_THROW(DataLoggerCSVExporter::exportData(data, definitions), std::runtime_error);
}

// The export made slice by slice is the export made at once, wherever the
// slices end: a value carries over into the next slice, and an element
// logged as "no value" carries that over too.
TEST(TrendExport, SlicesMakeTheSameTextAsTheWholeWhereverTheyEnd) {
    TagDefinitionIndex const definitions(
        makeTagDefinitionList({Testing::tagDefinition("2_1", "Level", TagType::Numeric)}));
    GroupedTrendExportData data;
    data[at(1000)] = {{"2_1_0", 1.0}};
    data[at(2000)] = {{"2_5_0", 7.0}};
    data[at(3000)] = {{"2_1_0", TagValue{}}};
    data[at(4000)] = {{"2_5_0", 8.0}};
    data[at(5000)] = {{"2_1_0", 3.0}, {"2_5_0", 9.0}};
    auto const whole = DataLoggerCSVExporter::exportData(data, definitions);
    EXPECT_EQ(whole,
              "Time;Level;2_5_0\r\n"
              "1970-01-01T00:00:01.000;1;\r\n"
              "1970-01-01T00:00:02.000;1;7\r\n"
              "1970-01-01T00:00:03.000;;7\r\n"
              "1970-01-01T00:00:04.000;;8\r\n"
              "1970-01-01T00:00:05.000;3;9");
    for (std::size_t size : {1u, 2u, 3u, 4u}) {
        TrendExportText text({"2_5_0", "2_1_0"}, definitions);
        for (auto first = data.begin(); first != data.end();) {
            GroupedTrendExportData slice;
            for (std::size_t i = 0; i < size && first != data.end(); ++i, ++first) slice.insert(*first);
            text.add(slice);
        }
        EXPECT_EQ(text.rows(), 5u);
        EXPECT_EQ(text.bytes(), whole.size());
        EXPECT_EQ(text.finish(), whole) << "slices of " << size;
    }
    TrendExportText empty({}, definitions);
    EXPECT_EQ(empty.finish(), "Time;\r\n");
    EXPECT_THROW(TrendExportText({"not an element"}, definitions), std::runtime_error);
}

// The text is counted as it grows: a slice of long lines is refused in its
// middle, before the text passes its cap.
TEST(TrendExport, TheTextIsRefusedAsSoonAsItWouldPassItsCap) {
    auto const definitions = TagDefinitionIndex(makeTagDefinitionList({}));
    GroupedTrendExportData slice;
    for (std::int64_t i = 1; i <= 1000; ++i) {
        slice[TimePoint{std::chrono::milliseconds(i)}] = {{"3_1_0", std::string(1000, 't')}};
    }
    TrendExportText text({"3_1_0"}, definitions, 64 * 1024);
    EXPECT_THROW(text.add(slice), AnswerTooLarge);
    EXPECT_LE(text.bytes(), 64u * 1024);
    EXPECT_GT(text.bytes(), 60u * 1024);
}

TEST(TrendExport, TheDownloadNameHoldsNoQuotesSeparatorsOrControlCharacters) {
    std::vector<std::pair<std::string, std::string>> const cases{
        {"plant-trend 2024", "plant-trend 2024"},
        {"a\"b;c,d/e\\f'g", "abcdefg"},
        {"x\r\nContent-Type: text/html", "xContent-Type: texthtml"},
        {"\"\";\x01", "Export"},
        {"", "Export"},
        {"Grün", "Grün"}};
    for (auto const& [name, safe] : cases) EXPECT_EQ(DataLoggerHandling::safeFileName(name), safe) << name;
}

TEST(TrendExport, ATrendQueryIsReadWithItsDefaultsAndRefusedWhenMalformed) {
    nlohmann::json body{{"loggerId", "L"}, {"tagId", "2_1_0"}, {"duplicatePoints", false}, {"valueCount", 20},
                        {"from", 60000},   {"to", 120000},     {"compr", "None"}};
    auto const request = TessalWebLoggerRequestConverter::fromJson(body);
    EXPECT_EQ(request.loggerId, "L");
    EXPECT_EQ(request.to, at(120000));
    EXPECT_EQ(request.valueCount, 20u);
    EXPECT_TRUE(request.interpolateBoundaries) << "absent means true";
    auto late = body;
    late["to"] = 1e300;
    EXPECT_EQ(TessalWebLoggerRequestConverter::fromJson(late).to.time_since_epoch().count(),
              std::numeric_limits<std::int64_t>::max());

    for (auto const& change :
         {nlohmann::json{{"compr", "Linear"}}, nlohmann::json{{"from", -1}}, nlohmann::json{{"valueCount", "20"}},
          nlohmann::json{{"tagId", 5}}, nlohmann::json{{"interpolateBoundaries", "yes"}}}) {
        auto bad = body;
        bad.update(change);
        EXPECT_ANY_THROW(TessalWebLoggerRequestConverter::fromJson(bad)) << change;
    }
    body.erase("loggerId");
    EXPECT_ANY_THROW(TessalWebLoggerRequestConverter::fromJson(body));
}

}  // namespace
}  // namespace OstrelIot::TessalWebserver
