#include "DataLoggerHandling.hpp"
#include "ExportFile.hpp"

#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/Sanitizers.hpp"
#include "ostrel/testing/TagDefinitions.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace OstrelIot::TessalWebserver {
namespace {

TimePoint at(std::int64_t milliseconds) { return TimePoint{std::chrono::milliseconds{milliseconds}}; }

// The export's text handed to a string.
TrendExportText::Out into(std::string& text) {
    return [&text](std::string_view piece) { text += piece; };
}

// The bytes of a finished export file.
std::string contentOf(Web::FileBody& body) {
    int const fd = body.release();
    std::string content(body.size(), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        auto const got = ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    content.resize(done);
    return content;
}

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
              "1970-01-01T00:00:02.000;1.5;1234567;;\"'=HYPERLINK(\"\"x\"\")\"\r\n"
              "1970-01-01T00:00:03.250;-2;1234567;;\"a;b\"");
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
        std::string made;
        TrendExportText text({"2_5_0", "2_1_0"}, definitions, into(made));
        for (auto first = data.begin(); first != data.end();) {
            GroupedTrendExportData slice;
            for (std::size_t i = 0; i < size && first != data.end(); ++i, ++first) slice.insert(*first);
            text.add(slice);
        }
        text.finish();
        EXPECT_EQ(text.rows(), 5u);
        EXPECT_EQ(text.bytes(), whole.size());
        EXPECT_EQ(made, whole) << "slices of " << size;
    }
    std::string made;
    TrendExportText empty({}, definitions, into(made));
    empty.finish();
    EXPECT_EQ(made, "Time;\r\n");
    EXPECT_THROW(TrendExportText({"not an element"}, definitions, into(made)), std::runtime_error);
}

// The file is counted as it grows: a slice of long lines is refused in its
// middle, before the file passes its cap.
TEST(TrendExport, TheTextIsRefusedAsSoonAsItsFileWouldPassItsCap) {
    auto const definitions = TagDefinitionIndex(makeTagDefinitionList({}));
    GroupedTrendExportData slice;
    for (std::int64_t i = 1; i <= 1000; ++i) {
        slice[TimePoint{std::chrono::milliseconds(i)}] = {{"3_1_0", std::string(1000, 't')}};
    }
    OstrelIot::Testing::TempDirectory folder;
    ExportFile file(folder.path(), 64 * 1024);
    TrendExportText text({"3_1_0"}, definitions, [&file](std::string_view piece) { file += piece; });
    EXPECT_THROW(text.add(slice), AnswerTooLarge);
    EXPECT_LE(file.size(), 64u * 1024);
    EXPECT_GT(file.size(), 60u * 1024);
}

// A data logger of a text element, logged every millisecond with a value of
// about 120 bytes, and a number logged every other millisecond (the cells
// between repeat its last value), read in slices as the export asks. It
// looks at the export's worker while it reads: when a slice is asked for
// and once it is made.
class ManyRowsLogger : public IDataLoggerService {
public:
    explicit ManyRowsLogger(std::function<void()> look) : look(std::move(look)) {}

    static GroupedTrendExportData rows(std::int64_t first, std::int64_t last) {
        GroupedTrendExportData data;
        for (auto ms = first; ms <= last; ++ms) {
            auto& values = data[at(ms)];
            values.emplace("3_1_0", "row " + std::to_string(ms) + ";" + std::string(110, 'x'));
            if (ms % 2 == 0) values.emplace("2_1_0", static_cast<double>(ms % 1013));
        }
        return data;
    }

    std::vector<std::string> getTrendExportTagIds(TimePoint, TimePoint, std::vector<std::string> const& ids) override {
        return ids;
    }
    GroupedTrendExportData getGroupedTrendExportSlice(TimePoint from, TimePoint to, std::vector<std::string> const&,
                                                      std::size_t maxTimes) override {
        look();
        auto const first = from.time_since_epoch().count();
        auto const last =
            std::min<std::int64_t>(to.time_since_epoch().count(), first + static_cast<std::int64_t>(maxTimes) - 1);
        auto slice = first > last ? GroupedTrendExportData{} : rows(first, last);
        look();
        return slice;
    }

    void setLoggerDefinitions(std::vector<LoggerDefinition> const&) override {}
    std::vector<LoggerDefinition> getCurrentLoggerDefinitions() override { return {}; }
    std::vector<LoggerPoint> readPoints(LoggerRequest const&) override { return {}; }
    GroupedTrendExportData getGroupedTrendExportData(TimePoint, TimePoint, std::vector<std::string> const&) override {
        throw std::logic_error("an export is read in slices");
    }
    void updateLoggerDefinition(LoggerDefinition const&) override {}
    LoggerDefinition addLoggerDefinition(LoggerDefinition const& definition) override { return definition; }
    void deleteLoggerDefinition(std::string const&) override {}

private:
    std::function<void()> look;
};

// An export of many rows goes into its file as it is made: while the
// worker reads and writes it, the heap it holds (a slice of the data
// logger's and the file's write buffer) stays a small part of the file,
// whose bytes are those of the export made at once.
TEST(TrendExport, AnExportOfManyRowsIsWrittenIntoItsFileAsItIsMade) {
    using OstrelIot::Testing::HEAP_FIGURES;
    constexpr std::int64_t ROWS = 200'000;
    static_assert(ROWS < static_cast<std::int64_t>(DataLoggerHandling::MAX_EXPORT_ROWS));
    TagDefinitionIndex const definitions(
        makeTagDefinitionList({Testing::tagDefinition("2_1", "Level", TagType::Numeric),
                               Testing::tagDefinition("3_1", "Batch", TagType::String)}));
    OstrelIot::Testing::TempDirectory folder;
    ExportFile file(folder.path());
    OstrelIot::Testing::MemoryPeak heap;
    std::size_t looks = 0;
    ManyRowsLogger logger([&] {
        heap.sample();
        ++looks;
    });
    AnswerWorker::Stopping const stopping{false};
    ASSERT_TRUE(
        DataLoggerHandling::writeExport(&logger, at(1), at(ROWS), {"3_1_0", "2_1_0"}, definitions, file, stopping));
    EXPECT_GE(looks, 2 * (ROWS / DataLoggerHandling::EXPORT_SLICE_ROWS));
    auto const content = contentOf(*file.finish());
    EXPECT_GT(content.size(), 24u * 1024 * 1024);
    if (HEAP_FIGURES) {
        EXPECT_LT(heap.growth(), 8u * 1024 * 1024) << "of a file of " << content.size() << " bytes";
    }
    EXPECT_TRUE(content == DataLoggerCSVExporter::exportData(ManyRowsLogger::rows(1, ROWS), definitions))
        << "the file differs from the export made at once";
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
    auto most = body;
    most["valueCount"] = 4294967295ULL;
    EXPECT_EQ(TessalWebLoggerRequestConverter::fromJson(most).valueCount, 4294967295u);
    EXPECT_TRUE(request.interpolateBoundaries) << "absent means true";
    auto late = body;
    late["to"] = 1e300;
    EXPECT_EQ(TessalWebLoggerRequestConverter::fromJson(late).to.time_since_epoch().count(),
              std::numeric_limits<std::int64_t>::max());

    for (auto const& change :
         {nlohmann::json{{"compr", "Linear"}}, nlohmann::json{{"from", -1}}, nlohmann::json{{"valueCount", "20"}},
          nlohmann::json{{"tagId", 5}}, nlohmann::json{{"interpolateBoundaries", "yes"}},
         // A count past 32 bits or with a fraction is refused, not cut.
         nlohmann::json{{"valueCount", 4294967297ULL}}, nlohmann::json{{"valueCount", -1}},
         nlohmann::json{{"valueCount", 2.9}}, nlohmann::json{{"valueCount", 1e300}}, nlohmann::json{{"from", -0.5}}}) {
        auto bad = body;
        bad.update(change);
        EXPECT_ANY_THROW(TessalWebLoggerRequestConverter::fromJson(bad)) << change;
    }
    body.erase("loggerId");
    EXPECT_ANY_THROW(TessalWebLoggerRequestConverter::fromJson(body));
}

}  // namespace
}  // namespace OstrelIot::TessalWebserver
