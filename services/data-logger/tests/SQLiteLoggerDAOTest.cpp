#include "LoggerDatabaseFixture.hpp"
#include "LoggerWriter.hpp"

#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/core/DiskReserve.hpp"
#include "ostrel/sqlite/DatabaseByteBound.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/FileSyncs.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace OstrelIot::DataLogger::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

LoggerDefinition definition(std::string id, std::vector<std::string> tags, std::optional<std::uint32_t> days = {}) {
    LoggerDefinition d;
    d.id = std::move(id);
    for (auto& tag : tags) d.tags.push_back(LoggerTag{std::move(tag), 0});
    d.scanRate = 100;
    d.deleteInterval = days;
    return d;
}

WriteRequest row(std::uint32_t logger, std::string id, TagValue value, TimePoint time, std::string checksum = {}) {
    return WriteRequest{logger, std::move(id), std::move(value), time, std::move(checksum)};
}

std::vector<std::int64_t> times(std::vector<LoggerPoint> const& points) {
    std::vector<std::int64_t> result;
    for (auto const& point : points) result.push_back(point.time.time_since_epoch().count());
    return result;
}

TEST_F(LoggerDatabaseTest, AnOldDatabaseGetsTheLoggerColumnOnceAndItsRowsServeEveryLogger) {
    sqlite(
        "CREATE TABLE loggerValues(id TEXT, value, dateTime INTEGER, checksum TEXT);"
        "CREATE TABLE loggerIds(id TEXT PRIMARY KEY);"
        "INSERT INTO loggerValues VALUES('2_1_0', 1.5, 1000, '');"
        "INSERT INTO loggerValues VALUES('2_1_0', 'text', 2000, NULL);");
    {
        auto dao = open();
        dao->setLoggerDefinitions({definition("a", {"2_1_0"}), definition("b", {"2_1_0"})});
        auto const ids = dao->getMappedLoggerIds();
        for (auto const& name : {"a", "b"}) {
            auto const points = dao->getByTimeSpan("2_1_0", ids.at(name), at(0), at(5000), false);
            ASSERT_EQ(points.size(), 2u) << name;
            EXPECT_EQ(points[0].value, TagValue{1.5});
            EXPECT_EQ(points[1].value, TagValue{"text"});
            EXPECT_EQ(points[1].checksum, "");
        }
    }
    EXPECT_EQ(sqlite("SELECT id, value, dateTime, loggerId FROM loggerValues ORDER BY dateTime;"),
              "2_1_0|1.5|1000|-1\n2_1_0|text|2000|-1\n");
    auto const schema = sqlite(".schema loggerValues");
    EXPECT_THAT(schema, ::testing::HasSubstr("logger_id_idx"));

    // Opening again changes neither rows nor schema.
    open();
    EXPECT_EQ(sqlite("SELECT id, value, dateTime, loggerId FROM loggerValues ORDER BY dateTime;"),
              "2_1_0|1.5|1000|-1\n2_1_0|text|2000|-1\n");
    EXPECT_EQ(sqlite(".schema loggerValues"), schema);
    EXPECT_EQ(sqlite("PRAGMA journal_mode;"), "wal\n");
}

TEST_F(LoggerDatabaseTest, LoggerNumbersAreOnlyEverAddedAndSurviveARestart) {
    std::map<std::string, std::uint32_t> first;
    {
        auto dao = open();
        dao->setLoggerDefinitions({definition("a", {}), definition("b", {}), definition("a", {})});
        first = dao->getMappedLoggerIds();
        dao->setLoggerDefinitions({definition("a", {}), definition("b", {})});
        EXPECT_EQ(dao->getMappedLoggerIds(), first);
    }
    ASSERT_EQ(first.size(), 2u);
    auto dao = open();
    dao->setLoggerDefinitions({definition("c", {}), definition("b", {})});
    auto const again = dao->getMappedLoggerIds();
    EXPECT_EQ(again.at("a"), first.at("a"));
    EXPECT_EQ(again.at("b"), first.at("b"));
    EXPECT_GT(again.at("c"), std::max(first.at("a"), first.at("b")));
    EXPECT_EQ(sqlite("SELECT COUNT(*) FROM loggerIds;"), "3\n");
}

TEST_F(LoggerDatabaseTest, RetentionDeletesOnlyOldValueRowsOfLoggersWithADeleteInterval) {
    sqlite(
        "CREATE TABLE loggerValues(id TEXT, value, dateTime INTEGER, checksum TEXT);"
        "INSERT INTO loggerValues VALUES('2_1_0', 1, 1000, '');");  // becomes "any logger" (-1)
    auto dao = open();
    // One id holds a quote: ids are bound, never part of the statement.
    dao->setLoggerDefinitions({definition("keep7", {"2_1_0", "2_'q_0"}, 7), definition("forever", {"2_1_0"})});
    auto const ids = dao->getMappedLoggerIds();
    auto const seven = ids.at("keep7");
    auto const forever = ids.at("forever");
    dao->writeValues({row(seven, "2_1_0", 1.0, daysAgo(8)), row(seven, "2_'q_0", 2.0, daysAgo(8)),
                      row(seven, "2_1_0", 3.0, daysAgo(6)), row(seven, "2_9_0", 4.0, daysAgo(8)),
                      row(forever, "2_1_0", 5.0, daysAgo(8))});
    dao->logStop({"2_1_0"}, daysAgo(9));

    while (dao->deleteOldValues(std::chrono::milliseconds(100))) {
    }
    EXPECT_EQ(sqlite("SELECT value FROM loggerValues ORDER BY rowid;"), "1\n3.0\n5.0\n\n")
        << "gone: the 8-day-old rows of keep7, those of an element it does not log (now) included; kept: the "
           "newer row, the row without retention, the row of any logger and the stop row after it";

    // A list without any delete interval leaves no rule behind.
    dao->writeValues({row(seven, "2_1_0", 6.0, daysAgo(8))});
    dao->setLoggerDefinitions({definition("keep7", {"2_1_0"}), definition("forever", {"2_1_0"})});
    while (dao->deleteOldValues(std::chrono::milliseconds(100))) {
    }
    EXPECT_EQ(sqlite("SELECT COUNT(*) FROM loggerValues;"), "5\n");
}

// Retention reaches every row of a logger: a logger removed (or left out of
// the list) keeps the delete interval it last ran with, across a restart,
// and an element's stop rows go once they are older than every value row it
// has left. A stop row after a value that stays (here of a logger without
// retention) stays with it.
TEST_F(LoggerDatabaseTest, RetentionReachesARemovedLoggersRowsAndTheStopRowsBeforeTheOldestValue) {
    auto const removed = definition("removed", {"2_1_0"}, 7);
    auto const shortLived = definition("short", {"2_3_0"}, 7);
    auto const forever = definition("forever", {"2_2_0"});
    {
        auto dao = open();
        dao->setLoggerDefinitions({removed, shortLived, forever});
        auto const ids = dao->getMappedLoggerIds();
        dao->writeValues(
            {row(ids.at("removed"), "2_1_0", 1.0, daysAgo(8)), row(ids.at("removed"), "2_1_0", 2.0, daysAgo(1)),
             row(ids.at("short"), "2_3_0", 3.0, daysAgo(8)), row(ids.at("short"), "2_3_0", 4.0, daysAgo(6)),
             row(ids.at("forever"), "2_2_0", 5.0, daysAgo(30))});
        dao->logStop({"2_1_0", "2_3_0"}, daysAgo(9));
        dao->logStop({"2_1_0", "2_3_0", "2_2_0"}, daysAgo(7) + std::chrono::hours(1));
        dao->logStop({"2_2_0"}, daysAgo(20));
        dao->setLoggerDefinitions({shortLived, forever});
    }
    auto dao = open();
    dao->setLoggerDefinitions({shortLived, forever});
    while (dao->deleteOldValues(std::chrono::milliseconds(100))) {
    }
    EXPECT_EQ(sqlite("SELECT id || ':' || ifnull(value, 'stop') FROM loggerValues ORDER BY id, dateTime;"),
              "2_1_0:2.0\n2_2_0:5.0\n2_2_0:stop\n2_2_0:stop\n2_3_0:4.0\n")
        << "gone: the old rows of the removed logger and of short, and the stop rows before the oldest value left";
}

TEST_F(LoggerDatabaseTest, PointQueriesServeOneLoggerInTimeOrderWithTheNeighboursOfTheSpan) {
    auto dao = open();
    dao->setLoggerDefinitions({definition("a", {"2_1_0"}), definition("b", {"2_1_0"})});
    auto const ids = dao->getMappedLoggerIds();
    // Written out of order and by two loggers.
    dao->writeValues({row(ids.at("a"), "2_1_0", 3.0, at(3000), "c3"), row(ids.at("a"), "2_1_0", 1.0, at(1000)),
                      row(ids.at("b"), "2_1_0", 9.0, at(2000)), row(ids.at("a"), "2_1_0", 2.0, at(2000)),
                      row(ids.at("a"), "2_1_0", "late", at(5000)), row(ids.at("a"), "2_2_0", 7.0, at(2000)),
                      row(ids.at("a"), "2_1_0", TagValue{}, at(2500))});
    // Stop rows belong to no logger and show in every logger's points.
    dao->logStop({"2_1_0"}, at(2200));
    dao->logStop({"2_1_0", "2_2_0"}, at(1500));
    dao->logStop({"2_2_0"}, at(2700));

    auto const span = dao->getByTimeSpan("2_1_0", ids.at("a"), at(2000), at(3000), false);
    EXPECT_THAT(times(span), ElementsAre(2000, 2200, 2500, 3000)) << "no other logger, no other tag";
    EXPECT_EQ(span[0].value, TagValue{2.0});
    EXPECT_FALSE(span[1].value.hasValue) << "a stop row has no value";
    EXPECT_EQ(span[1].checksum, "") << "and no checksum";
    EXPECT_FALSE(span[2].value.hasValue) << "a row without value reads as no value, not 0";
    EXPECT_EQ(span[3].checksum, "c3");
    EXPECT_THAT(times(dao->getByTimeSpan("2_1_0", ids.at("b"), at(0), at(9000), false)), ElementsAre(1500, 2000, 2200));

    auto const bounded = dao->getByTimeSpan("2_1_0", ids.at("a"), at(1600), at(3000), true);
    EXPECT_THAT(times(bounded), ElementsAre(1500, 2000, 2200, 2500, 3000, 5000));
    EXPECT_EQ(bounded.back().value, TagValue{"late"});
    EXPECT_THAT(times(dao->getByTimeSpan("2_1_0", 999, at(0), at(9000), true)), ElementsAre(1500, 2200));
}

TEST_F(LoggerDatabaseTest, TheExportGroupsAllLoggersByTimeAndTakesTheSmallerValue) {
    auto dao = open();
    dao->setLoggerDefinitions({definition("a", {"2_1_0"}), definition("b", {"2_1_0"})});
    auto const ids = dao->getMappedLoggerIds();
    dao->writeValues({row(ids.at("a"), "2_1_0", 5.0, at(1000)), row(ids.at("b"), "2_1_0", 4.0, at(1000)),
                      row(ids.at("a"), "3_1_0", "x", at(2000)), row(ids.at("a"), "2_'1_0", 1.0, at(2000)),
                      row(ids.at("a"), "2_1_0", 6.0, at(9000))});
    dao->logStop({"2_1_0"}, at(3000));

    auto const grouped = dao->getGroupedByTimeStamp(at(0), at(5000), {"2_1_0", "3_1_0", "2_'1_0", "2_1_0"});
    ASSERT_EQ(grouped.size(), 3u);
    EXPECT_THAT(grouped.at(at(1000)), ElementsAre(Pair("2_1_0", TagValue{4.0})));
    EXPECT_THAT(grouped.at(at(2000)), ElementsAre(Pair("2_'1_0", TagValue{1.0}), Pair("3_1_0", TagValue{"x"})));
    ASSERT_EQ(grouped.at(at(3000)).size(), 1u);
    EXPECT_FALSE(grouped.at(at(3000)).at("2_1_0").hasValue) << "the stop row is an empty cell, not 0";
    EXPECT_TRUE(dao->getGroupedByTimeStamp(at(0), at(5000), {}).empty());

    // More ids than one statement takes.
    std::vector<std::string> many;
    for (int i = 0; i < 1200; ++i) many.push_back("2_" + std::to_string(i) + "_0");
    many.push_back("2_1_0");
    EXPECT_EQ(dao->getGroupedByTimeStamp(at(0), at(5000), many).size(), 2u);
}

// The export read in slices of any size gives what one grouped query over
// the whole span gives (the statement below is the oracle): every time
// stamp once and complete, the smaller value across loggers, stop rows as
// empty cells, nothing outside the span.
TEST_F(LoggerDatabaseTest, AnExportReadInSlicesOfAnySizeEqualsOneGroupedQuery) {
    auto dao = open();
    dao->setLoggerDefinitions({definition("a", {"2_1_0", "2_2_0"}), definition("b", {"2_1_0"})});
    auto const ids = dao->getMappedLoggerIds();
    std::vector<WriteRequest> rows;
    for (int t = 0; t < 60; ++t) {
        // Loggers write at different times; some times twice, in one logger
        // or in two; texts and a missing value among them.
        if (t % 2 == 0) rows.push_back(row(ids.at("a"), "2_1_0", 100.0 - t, at(1000 * t)));
        if (t % 3 == 0) rows.push_back(row(ids.at("b"), "2_1_0", 50.0 + t, at(1000 * t)));
        if (t % 5 == 0) rows.push_back(row(ids.at("a"), "2_1_0", 200.0, at(1000 * t)));
        if (t % 7 == 0) {
            rows.push_back(row(ids.at("a"), "2_2_0", t % 2 == 0 ? TagValue{"t"} : TagValue{}, at(1000 * t)));
        }
        if (t % 11 == 0) rows.push_back(row(ids.at("a"), "2_2_0", 3.0, at(1000 * t)));
    }
    dao->writeValues(rows);
    dao->logStop({"2_1_0", "2_2_0"}, at(30'500));
    sqlite(
        "INSERT INTO loggerValues(id, loggerId, value, dateTime) VALUES('2_2_0', -1, 'old', 41000), "
        "('2_2_0', -1, 1.5, 42000), ('2_9_0', 1, 5, 99000000);");

    auto const from = at(3000);
    auto const to = at(55'000);
    std::string const oracle = sqlite(
        "SELECT dateTime, id, quote(min(value)) FROM loggerValues WHERE id IN ('2_1_0', '2_2_0', '2_9_0') AND "
        "dateTime >= 3000 AND dateTime <= 55000 GROUP BY dateTime, id ORDER BY dateTime, id;");
    auto describe = [](GroupedValues const& grouped) {
        std::string text;
        for (auto const& [time, values] : grouped) {
            for (auto const& [id, value] : values) {
                std::string const quoted = !value.hasValue  ? "NULL"
                                           : value.isText() ? "'" + value.get<std::string>() + "'"
                                                            : fmt::format("{:.1f}", value.get<double>());
                text += fmt::format("{}|{}|{}\n", time.time_since_epoch().count(), id, quoted);
            }
        }
        return text;
    };
    ASSERT_FALSE(oracle.empty());
    std::vector<std::string> const wanted{"2_2_0", "2_1_0", "2_9_0", "2_1_0"};
    for (std::size_t size : {1u, 2u, 3u, 7u, 10'000u}) {
        SCOPED_TRACE(size);
        GroupedValues all;
        std::size_t slices = 0;
        for (auto cursor = from;;) {
            auto slice = dao->getGroupedSlice(cursor, to, wanted, size);
            if (slice.empty()) break;
            ASSERT_LE(slice.size(), size);
            ASSERT_GE(slice.begin()->first, cursor);
            cursor = slice.rbegin()->first + std::chrono::milliseconds{1};
            all.merge(slice);
            ASSERT_TRUE(slice.empty()) << "a time stamp came in two slices";
            ASSERT_LT(++slices, 1000u);
        }
        EXPECT_EQ(describe(all), oracle);
    }
    EXPECT_EQ(describe(dao->getGroupedByTimeStamp(from, to, wanted)), oracle);

    // The columns: ids with a row in the span, stop rows too, each once.
    EXPECT_THAT(dao->idsWithValues(from, to, wanted), ElementsAre("2_1_0", "2_2_0"));
    EXPECT_THAT(dao->idsWithValues(at(30'100), at(30'900), wanted), ElementsAre("2_1_0", "2_2_0"));
    EXPECT_THAT(dao->idsWithValues(at(41'000), at(41'000), wanted), ElementsAre("2_2_0"));
    EXPECT_TRUE(dao->idsWithValues(at(60'000), at(90'000'000), wanted).empty());
    EXPECT_TRUE(dao->getGroupedSlice(to, from, wanted, 10).empty());
}

// A trend's span reads at most one row past the most a trend answers, which
// tells its reader that there were more.
TEST_F(LoggerDatabaseTest, ASpanReadsAtMostOneRowPastTheMostATrendAnswers) {
    auto dao = open();
    dao->setLoggerDefinitions({definition("a", {"2_1_0"})});
    auto const logger = dao->getMappedLoggerIds().at("a");
    std::vector<WriteRequest> rows;
    for (std::size_t i = 0; i < MAX_TREND_POINTS + 2; ++i) {
        rows.push_back(row(logger, "2_1_0", static_cast<double>(i), at(static_cast<std::int64_t>(i))));
    }
    dao->writeValues(rows);
    struct Case {
        std::int64_t to;
        std::size_t points;
    };
    auto const limit = static_cast<std::int64_t>(MAX_TREND_POINTS);
    for (auto const& c : {Case{limit - 2, MAX_TREND_POINTS - 1}, Case{limit - 1, MAX_TREND_POINTS},
                          Case{limit, MAX_TREND_POINTS + 1}, Case{limit + 1, MAX_TREND_POINTS + 1}}) {
        SCOPED_TRACE(c.to);
        auto const points = dao->getByTimeSpan("2_1_0", logger, at(0), at(c.to), false);
        ASSERT_EQ(points.size(), c.points);
        EXPECT_EQ(points.back().time, at(static_cast<std::int64_t>(c.points) - 1)) << "the first ones, in order";
    }
}

// A row the database itself refuses (here an outside trigger) would fail
// every attempt: it alone is given up, with an error line, and the rows
// around it are stored.
TEST_F(LoggerDatabaseTest, ARowTheDatabaseRefusesIsGivenUpAlone) {
    auto dao = open();
    dao->setLoggerDefinitions({definition("a", {"2_1_0"})});
    sqlite(
        "CREATE TRIGGER refuse BEFORE INSERT ON loggerValues WHEN NEW.id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    OstrelIot::Testing::LogCapture log;
    dao->writeValues({row(1, "2_1_0", 0.5, at(500))});
    dao->writeValues({row(1, "2_1_0", 1.0, at(1000)), row(1, "bad", 2.0, at(1000)), row(1, "2_1_0", 3.0, at(1500))});
    dao->commit();
    EXPECT_EQ(sqlite("SELECT value FROM loggerValues ORDER BY rowid;"), "0.5\n1.0\n3.0\n");
    EXPECT_TRUE(log.contains("the row of bad at 1000 is refused")) << log.dump();
    EXPECT_EQ(dao->figures().rowsStored, 3u);
}

namespace {
// The file takes no new page on the logger's connection: a full disk. Set
// while the connection holds the open group, which knows the file's size.
void fillTheDisk(SQLiteLoggerDAO& dao) { dao.getDatabase().exec("PRAGMA max_page_count=1"); }
void freeTheDisk(SQLiteLoggerDAO& dao) { dao.getDatabase().exec("PRAGMA max_page_count=1073741823"); }
// A value that needs pages of its own.
TagValue large(char letter) { return TagValue{std::string(20'000, letter)}; }
}  // namespace

// SQLite takes back the whole transaction when the disk is full: the rows of
// the open group are kept in memory, not counted as stored, and committed
// once the file takes them, in their order.
TEST_F(LoggerDatabaseTest, AGroupTheFullDiskRefusedIsKeptAndCommittedLater) {
    auto dao = open();
    dao->setLoggerDefinitions({definition("a", {"2_1_0", "2_2_0"})});
    dao->writeValues({row(1, "2_1_0", 1.0, at(1000))});
    dao->commit();
    dao->writeValues({row(1, "2_1_0", 2.0, at(2000))});
    fillTheDisk(*dao);
    OstrelIot::Testing::LogCapture log;
    EXPECT_NO_THROW(dao->writeValues({row(1, "2_2_0", large('x'), at(2000))}));
    EXPECT_NO_THROW(dao->writeValues({row(1, "2_1_0", 3.0, at(3000))}));
    EXPECT_THROW(dao->commit(), std::runtime_error);
    EXPECT_TRUE(log.contains("data-logger: Couldn't write into database")) << log.dump();
    EXPECT_EQ(sqlite("SELECT COUNT(*) FROM loggerValues;"), "1\n");
    ASSERT_TRUE(dao->commitDue().has_value()) << "the kept rows are due for another attempt";
    // Readers go on with what the file holds.
    EXPECT_THAT(times(dao->getByTimeSpan("2_1_0", 1, at(0), at(5000), false)), ElementsAre(1000));
    EXPECT_EQ(dao->figures().rowsStored, 1u);

    freeTheDisk(*dao);
    dao->commit();
    EXPECT_EQ(sqlite("SELECT id, CASE WHEN typeof(value) = 'text' THEN length(value) ELSE value END, dateTime "
                     "FROM loggerValues ORDER BY rowid;"),
              "2_1_0|1.0|1000\n2_1_0|2.0|2000\n2_2_0|20000|2000\n2_1_0|3.0|3000\n");
    EXPECT_EQ(dao->figures().rowsStored, 4u);
    EXPECT_FALSE(dao->commitDue().has_value());
}

// What a locked or full file keeps is bounded: beyond the bound each element keeps
// its newest row (per logger), with a warning, and those are stored later.
TEST_F(LoggerDatabaseTest, RowsKeptBeyondTheBoundMergeIntoTheNewestPerElement) {
    auto dao = std::make_shared<SQLiteLoggerDAO>(std::make_unique<FolderPathProvider>(folder.path()),
                                                 SQLiteLoggerDAO::Checkpoints::WriterConnection, 4);
    dao->setLoggerDefinitions({definition("a", {"2_1_0", "2_2_0"}), definition("b", {"2_1_0"})});
    // Another program holds the write lock.
    auto other = std::make_optional<SQLite::Database>(file().string(), SQLite::OPEN_READWRITE);
    other->exec("BEGIN IMMEDIATE");
    OstrelIot::Testing::LogCapture log;
    for (int scan = 0; scan < 3; ++scan) {
        dao->writeValues({row(1, "2_1_0", large(static_cast<char>('a' + scan)), at(1000 * scan)),
                          row(1, "2_2_0", static_cast<double>(scan), at(1000 * scan))});
        dao->writeValues({row(2, "2_1_0", static_cast<double>(10 + scan), at(1000 * scan))});
    }
    EXPECT_TRUE(log.contains("rows merged into the newest value of their element")) << log.dump();
    // Merged when a write went past four rows: at the second and third scan.
    EXPECT_EQ(dao->figures().mergedRows, 5u);
    other.reset();
    dao->commit();
    EXPECT_EQ(sqlite("SELECT id, loggerId, CASE WHEN typeof(value) = 'text' THEN substr(value, 1, 1) ELSE value END, "
                     "dateTime FROM loggerValues ORDER BY rowid;"),
              "2_1_0|2|11.0|1000\n2_1_0|1|c|2000\n2_2_0|1|2.0|2000\n2_1_0|2|12.0|2000\n");
}

// The bound holds in bytes as well: rows of long texts merge long before
// their count would.
TEST_F(LoggerDatabaseTest, RowsKeptBeyondTheBoundInBytesMergeIntoTheNewestPerElement) {
    auto dao = std::make_shared<SQLiteLoggerDAO>(std::make_unique<FolderPathProvider>(folder.path()),
                                                 SQLiteLoggerDAO::Checkpoints::WriterConnection, 1000, 50'000);
    dao->setLoggerDefinitions({definition("a", {"2_1_0", "2_2_0"})});
    auto other = std::make_optional<SQLite::Database>(file().string(), SQLite::OPEN_READWRITE);
    other->exec("BEGIN IMMEDIATE");
    OstrelIot::Testing::LogCapture log;
    // Two scans of 20 KB hold 40 KB; the third passes 50 KB.
    for (int scan = 0; scan < 3; ++scan) {
        dao->writeValues({row(1, "2_1_0", large(static_cast<char>('a' + scan)), at(1000 * scan)),
                          row(1, "2_2_0", static_cast<double>(scan), at(1000 * scan))});
        EXPECT_EQ(dao->figures().mergedRows, scan < 2 ? 0u : 4u) << "after scan " << scan;
    }
    EXPECT_TRUE(log.contains("rows merged into the newest value of their element")) << log.dump();
    other.reset();
    dao->commit();
    EXPECT_EQ(sqlite("SELECT id, CASE WHEN typeof(value) = 'text' THEN substr(value, 1, 1) ELSE value END, dateTime "
                     "FROM loggerValues ORDER BY rowid;"),
              "2_1_0|c|2000\n2_2_0|2.0|2000\n");
}

// The rows of the loggers of one text share it, and the group counts it once:
// three loggers' rows of a 60 KB text stay within 100 KB and wait for the
// group's time. A group the file takes is committed as soon as it holds
// more than its bound, before it is due, so what it holds stays bounded
// however fast texts come.
TEST_F(LoggerDatabaseTest, TheLoggersOfATextShareItsRowsBytesAndAGroupPastItsBytesIsCommittedAtOnce) {
    auto dao = std::make_shared<SQLiteLoggerDAO>(std::make_unique<FolderPathProvider>(folder.path()),
                                                 SQLiteLoggerDAO::Checkpoints::WriterConnection, 1000, 100'000);
    dao->setLoggerDefinitions({definition("a", {"2_1_0"}), definition("b", {"2_1_0"}), definition("c", {"2_1_0"})});
    auto const shared =
        std::make_shared<TagFieldValue const>(TagFieldValue{0, std::string(60'000, 's'), at(1000), TagState::OK});
    for (std::uint32_t logger = 1; logger <= 3; ++logger) {
        dao->writeValues({WriteRequest{logger, "2_1_0", RowValue(shared), at(1000), ""}});
    }
    EXPECT_EQ(sqlite("SELECT COUNT(*) FROM loggerValues;"), "0\n") << "the group waits for its time";
    EXPECT_TRUE(dao->commitDue().has_value());

    dao->writeValues({row(1, "2_1_0", std::string(60'000, 'o'), at(2000))});
    EXPECT_EQ(sqlite("SELECT loggerId, substr(value, 1, 1), length(value) FROM loggerValues ORDER BY rowid;"),
              "1|s|60000\n2|s|60000\n3|s|60000\n1|o|60000\n");
    EXPECT_FALSE(dao->commitDue().has_value());
    EXPECT_EQ(dao->figures().mergedRows, 0u);
}

// A reading of points is bounded in bytes: a span of long texts is refused
// whole rather than held (or cut, which would draw as a flat line).
TEST_F(LoggerDatabaseTest, AReadingPastItsBytesIsRefused) {
    auto dao = open();
    dao->setLoggerDefinitions({definition("a", {"2_1_0"})});
    std::string const text(60'000, 't');
    // 300 rows of 60 KB: 18 MB, past the 16 MiB a reading takes.
    for (int i = 0; i < 300; ++i) dao->writeValues({row(1, "2_1_0", text, at(1000 + i))});
    dao->commit();
    EXPECT_EQ(dao->getByTimeSpan("2_1_0", 1, at(1000), at(1099), false).size(), 100u);
    EXPECT_THROW(dao->getByTimeSpan("2_1_0", 1, at(0), at(5000), false), std::length_error);
}

// Another program (the sqlite3 shell, a backup tool) holding the write lock
// never holds the logger's loop: its connection does not wait for locks, so
// every write, commit, trend, retention slice and definition change answers
// at once; the rows wait in memory and are written once the lock is gone.
TEST_F(LoggerDatabaseTest, AnotherProgramsLockHoldsNoCallAndTheRowsAreWrittenOnceItIsGone) {
    auto dao = open();
    EXPECT_EQ(dao->getDatabase().execAndGet("PRAGMA busy_timeout").getInt(), 0) << "no wait for another's lock";
    dao->setLoggerDefinitions({definition("a", {"2_1_0"}, 7)});
    dao->writeValues({row(1, "2_1_0", 1.0, daysAgo(0))});
    dao->commit();
    auto other = std::make_optional<SQLite::Database>(file().string(), SQLite::OPEN_READWRITE);
    other->exec("BEGIN IMMEDIATE");
    OstrelIot::Testing::LogCapture log;
    for (int scan = 1; scan <= 3; ++scan) {
        EXPECT_NO_THROW(dao->writeValues({row(1, "2_1_0", static_cast<double>(1 + scan), daysAgo(0))}));
    }
    EXPECT_THROW(dao->commit(), std::runtime_error);
    EXPECT_TRUE(log.contains("database is locked")) << log.dump();
    // Readers get what the file holds; the other calls go on.
    EXPECT_EQ(dao->getByTimeSpan("2_1_0", 1, daysAgo(1), daysAgo(-1), false).size(), 1u);
    EXPECT_NO_THROW(dao->deleteOldValues(std::chrono::milliseconds(100)));
    // A logger added meanwhile runs with its number, which the file takes
    // with the first rows that carry it.
    ASSERT_NO_THROW(dao->setLoggerDefinitions({definition("a", {"2_1_0"}, 7), definition("b", {"2_2_0"})}));
    auto const b = dao->getMappedLoggerIds().at("b");
    EXPECT_EQ(b, 2u);
    EXPECT_NO_THROW(dao->writeValues({row(b, "2_2_0", 5.0, daysAgo(0))}));
    EXPECT_EQ(dao->figures().rowsStored, 1u);
    ASSERT_TRUE(dao->commitDue().has_value()) << "the kept rows are due for another attempt";

    other.reset();
    dao->commit();
    EXPECT_EQ(sqlite("SELECT value, ifnull(l.id, '-') FROM loggerValues v LEFT JOIN loggerIds l ON l.rowid = "
                     "v.loggerId ORDER BY v.rowid;"),
              "1.0|a\n2.0|a\n3.0|a\n4.0|a\n5.0|b\n");
    EXPECT_EQ(dao->figures().rowsStored, 5u);
}

// A list that changes the delete intervals while another program holds the
// write lock is in force at once and raises nothing; the intervals reach
// the file with the next commit once the lock is gone, so that a logger
// removed after that keeps the interval it last ran with.
TEST_F(LoggerDatabaseTest, ADeleteIntervalChangedUnderAnotherProgramsLockIsInForceAndStoredOnceItIsGone) {
    auto const intervals = [&] { return sqlite("SELECT loggerId || ':' || days FROM loggerRetention ORDER BY 1;"); };
    {
        auto dao = open();
        dao->setLoggerDefinitions({definition("a", {"2_1_0"}, 7), definition("b", {"2_2_0"}, 7)});
        ASSERT_EQ(intervals(), "1:7\n2:7\n");
        dao->writeValues({row(1, "2_1_0", 1.0, daysAgo(5)), row(2, "2_2_0", 2.0, daysAgo(5))});
        dao->commit();
        OstrelIot::Testing::LogCapture log;
        {
            SQLite::Database other(file().string(), SQLite::OPEN_READWRITE);
            other.exec("BEGIN IMMEDIATE");
            EXPECT_NO_THROW(dao->setLoggerDefinitions({definition("a", {"2_1_0"}, 3), definition("b", {"2_2_0"})}));
            EXPECT_NO_THROW(dao->setLoggerDefinitions({definition("a", {"2_1_0"}, 3), definition("b", {"2_2_0"})}));
            EXPECT_EQ(log.count("Couldn't store the delete intervals"), 1u) << log.dump();
        }
        EXPECT_EQ(intervals(), "1:7\n2:7\n") << "nothing written under the lock";
        while (dao->deleteOldValues(std::chrono::milliseconds(100))) {
        }
        EXPECT_EQ(sqlite("SELECT value FROM loggerValues ORDER BY rowid;"), "2.0\n")
            << "a's interval is 3 days, b has none";
        dao->commit();
        EXPECT_EQ(intervals(), "1:3\n");
    }
    // Both removed: a keeps 3 days, b nothing.
    auto dao = open();
    dao->setLoggerDefinitions({});
    dao->writeValues({row(1, "2_1_0", 3.0, daysAgo(4)), row(1, "2_1_0", 4.0, daysAgo(2))});
    dao->commit();
    while (dao->deleteOldValues(std::chrono::milliseconds(100))) {
    }
    EXPECT_EQ(sqlite("SELECT value FROM loggerValues ORDER BY rowid;"), "2.0\n4.0\n");
}

// Scans of a second share one transaction: another reader sees them when it
// is committed, at the write that finds the group a second old.
TEST_F(LoggerDatabaseTest, ConsecutiveWritesShareOneTransactionUntilTheGroupIsASecondOld) {
    auto dao = open();
    dao->setLoggerDefinitions({definition("a", {"2_1_0"})});
    EXPECT_FALSE(dao->commitDue().has_value()) << "nothing written, nothing due";
    auto const before = ILoggerDAO::Clock::now();
    dao->writeValues({row(1, "2_1_0", 1.0, at(1000))});
    dao->writeValues({row(1, "2_1_0", 2.0, at(1100))});
    ASSERT_TRUE(dao->commitDue().has_value());
    EXPECT_GE(*dao->commitDue(), before + ILoggerDAO::GROUP_COMMIT_AGE);
    EXPECT_LE(*dao->commitDue(), ILoggerDAO::Clock::now() + ILoggerDAO::GROUP_COMMIT_AGE);
    EXPECT_EQ(sqlite("SELECT COUNT(*) FROM loggerValues;"), "0\n") << "the group is not committed yet";

    auto const due = *dao->commitDue();
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return ILoggerDAO::Clock::now() >= due; }));
    dao->writeValues({row(1, "2_1_0", 3.0, at(1200))});
    EXPECT_FALSE(dao->commitDue().has_value());
    EXPECT_EQ(sqlite("SELECT value FROM loggerValues ORDER BY rowid;"), "1.0\n2.0\n3.0\n");
}

// Whatever reads rows for others or changes the file commits the group
// first; a trend of another logger leaves it open, and so does a retention
// turn, whose slices join the group: a turn takes a few milliseconds, and a
// commit per turn would write the element index once per turn.
TEST_F(LoggerDatabaseTest, ReadsOfTheSameLoggerStopRowsAndDefinitionsCommitTheGroupFirst) {
    struct Case {
        char const* what;
        std::function<void(SQLiteLoggerDAO&)> run;
        bool commits;
    };
    std::vector<Case> const cases{
        {"trend of the logger", [](SQLiteLoggerDAO& d) { d.getByTimeSpan("2_1_0", 1, at(0), at(5000), true); }, true},
        {"trend of another logger", [](SQLiteLoggerDAO& d) { d.getByTimeSpan("2_1_0", 2, at(0), at(5000), true); },
         false},
        {"export", [](SQLiteLoggerDAO& d) { d.getGroupedByTimeStamp(at(0), at(5000), {"2_9_0"}); }, true},
        {"stop rows", [](SQLiteLoggerDAO& d) { d.logStop({"2_1_0"}, at(3000)); }, true},
        {"retention", [](SQLiteLoggerDAO& d) { d.deleteOldValues(std::chrono::milliseconds(100)); }, false},
        {"definitions", [](SQLiteLoggerDAO& d) { d.setLoggerDefinitions({definition("a", {"2_1_0"}, 7)}); }, true},
        {"explicit commit", [](SQLiteLoggerDAO& d) { d.commit(); }, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto dao = open();
            dao->setLoggerDefinitions({definition("a", {"2_1_0"}, 7), definition("b", {"2_1_0"})});
            ASSERT_EQ(dao->getMappedLoggerIds().at("a"), 1u);
            // New enough for the retention rule to keep it.
            dao->writeValues({row(1, "2_1_0", 1.0, daysAgo(0))});
            c.run(*dao);
            EXPECT_EQ(dao->commitDue().has_value(), !c.commits);
            EXPECT_EQ(sqlite("SELECT COUNT(*) FROM loggerValues WHERE value IS NOT NULL;"), c.commits ? "1\n" : "0\n");
        }
        EXPECT_EQ(sqlite("SELECT COUNT(*) FROM loggerValues WHERE value IS NOT NULL;"), "1\n")
            << "closing commits what is left";
        sqlite("DELETE FROM loggerValues;");
    }
}

// On a large file the pass goes on over several turns, each within its
// budget give or take a slice, and deletes exactly what one pass would.
TEST_F(LoggerDatabaseTest, RetentionDeletesInSlicesOverSeveralTurns) {
    auto dao = open();
    dao->setLoggerDefinitions({definition("keep7", {"2_1_0", "2_2_0"}, 7)});
    std::vector<WriteRequest> rows;
    for (int i = 0; i < 40'000; ++i) {
        rows.push_back(row(1, i % 2 == 0 ? "2_1_0" : "2_2_0", 1.0, daysAgo(9) + std::chrono::milliseconds(i)));
    }
    rows.push_back(row(1, "2_1_0", 2.0, daysAgo(6)));
    dao->writeValues(rows);
    dao->commit();

    auto const budget = std::chrono::milliseconds(2);
    int turns = 1;
    // A slice that finds the file locked (the checkpointer works beside it
    // after every commit) fails at once and the pass ends; the logger's loop
    // tries again a turn later, and so does this.
    for (int pass = 0; pass < 100; ++pass) {
        while (dao->deleteOldValues(budget)) ++turns;
        if (sqlite("SELECT COUNT(*) FROM loggerValues;") == "1\n") break;
        ++turns;
    }
    EXPECT_GT(turns, 1) << "40,000 rows in one turn of 2 ms";
    EXPECT_EQ(sqlite("SELECT value FROM loggerValues;"), "2.0\n");
    EXPECT_FALSE(dao->deleteOldValues(budget)) << "a pass over nothing old is one turn";
}

}  // namespace
}  // namespace OstrelIot::DataLogger::Testing

namespace OstrelIot::DataLogger::Testing {
namespace {

// The logged values keep within their bound in bytes, and, once the disk is
// short of its free reserve, within the file they have then: the retention
// pass (no logger has a delete interval) deletes the oldest rows of any
// logger, a slice at a time. A new row is never refused: the newest are all
// there.
TEST(LoggerDatabaseRoomTest, ThePassKeepsTheValuesWithinTheirBoundAndTheDisksReserveDeletingTheOldest) {
    struct Case {
        char const* name;
        std::uint64_t bound;
        bool diskShort;
        char const* warning;
    };
    for (auto const& c : {Case{"past the bound", 512 * 1024, false,
                               "of its bound of 524288 bytes (maxDatabaseBytes); its oldest rows are deleted"},
                          Case{"disk short of its reserve", SQLiteLoggerDAO::DEFAULT_MAX_DATABASE_BYTES, true,
                               "less than its reserve of 64 MiB, so the file keeps to 1048576 bytes (its size, at least 1048576"}}) {
        SCOPED_TRACE(c.name);
        OstrelIot::Testing::LogCapture log;
        OstrelIot::Testing::TempDirectory folder;
        std::uint64_t available = UINT64_MAX;
        auto dao = std::make_shared<SQLiteLoggerDAO>(std::make_unique<FolderPathProvider>(folder.path()),
                                                     SQLiteLoggerDAO::Checkpoints::OwnThread,
                                                     SQLiteLoggerDAO::MAX_HELD_ROWS, SQLiteLoggerDAO::MAX_HELD_BYTES,
                                                     c.bound, [&available] { return available; });
        dao->setLoggerDefinitions({definition("texts", {"3_4_0"}), definition("levels", {"2_1_0"})});
        auto const ids = dao->getMappedLoggerIds();
        // Every row a time of its own, one millisecond after the one before.
        std::int64_t next = 0;
        auto const write = [&](int count) {
            std::vector<WriteRequest> rows;
            for (int i = 0; i < count; ++i, ++next) {
                rows.push_back(next % 2 == 0 ? row(ids.at("texts"), "3_4_0", std::string(1000, 't'), at(next))
                                             : row(ids.at("levels"), "2_1_0", 1.0, at(next)));
            }
            dao->writeValues(std::move(rows));
            // As the loop commits: a group held while the checkpointer
            // starts the log over is committed once it is due again.
            ASSERT_TRUE(OstrelIot::Testing::eventually([&] {
                dao->commit();
                return !dao->commitDue();
            }));
        };
        // Turns as the loop runs them; a turn that found the file locked
        // by the checkpointer, or the log being started over, ends the
        // pass, and the next pass goes on.
        auto const pass = [&] {
            while (dao->deleteOldValues(std::chrono::milliseconds(100))) {
            }
        };

        write(400);
        auto limit = c.bound;
        if (c.diskShort) {
            available = FREE_SPACE_RESERVE - 1;
            limit = std::max(databaseBytes(dao->getDatabase()).file, DatabaseByteBound::MIN_BYTES);
        }
        pass();
        for (int step = 0; step < (c.diskShort ? 200 : 100); ++step) {
            write(20);
            pass();
        }
        EXPECT_TRUE(OstrelIot::Testing::eventually([&] {
            pass();
            return databaseBytes(dao->getDatabase()).used <= limit - limit / 8;
        }));

        auto const bytes = databaseBytes(dao->getDatabase());
        EXPECT_LE(bytes.file, limit);
        EXPECT_LE(bytes.used, limit - limit / 8);
        EXPECT_GE(bytes.used, limit / 2) << "no more went than the room takes";
        SQLite::Statement kept(dao->getDatabase(),
                               "SELECT COUNT(*), MIN(dateTime), MAX(dateTime), COUNT(DISTINCT loggerId) FROM "
                               "loggerValues");
        ASSERT_TRUE(kept.executeStep());
        auto const count = kept.getColumn(0).getInt64();
        EXPECT_LT(count, next) << "nothing was deleted";
        EXPECT_EQ(kept.getColumn(2).getInt64(), next - 1) << "the newest row is there";
        EXPECT_EQ(kept.getColumn(2).getInt64() - kept.getColumn(1).getInt64() + 1, count)
            << "the oldest went first: the kept rows are the newest, all of them";
        EXPECT_EQ(kept.getColumn(3).getInt(), 2) << "of both loggers";
        kept.reset();
        EXPECT_EQ(dao->figures().failedAttempts, 0u) << "no commit met a lock: " << log.dump();
        EXPECT_FALSE(log.contains("database is locked")) << log.dump();
        EXPECT_EQ(log.count("data-logger: Making room in the logged values (data-logger.db)"), 1u) << log.dump();
        EXPECT_TRUE(log.contains(c.warning)) << log.dump();
    }
}

// The checkpointer that starts the log over holds the write lock until the
// last reader of the log has left it. A commit that comes meanwhile keeps
// its rows without an error, as rows held back for a checkpoint are kept,
// and the group is due again shortly, and a retention turn leaves the pass
// to its next period; a logger added meanwhile gets its number at once, and
// its rows wait with the others; once the log has started over the group is
// committed whole, the new number with it: nothing failed, nothing was lost.
TEST(LoggerDatabaseRoomTest, ACommitWhileTheLogStartsOverKeepsItsRowsWithoutAnErrorUntilItHasStartedOver) {
    OstrelIot::Testing::TempDirectory folder;
    OstrelIot::Testing::LogCapture log;
    OstrelIot::Testing::FileSyncs syncs;
    auto const file = folder / "data-logger.db";
    // Its log starts over past 1,000 pages (4 MB), SQLite's own checkpoint.
    std::uint64_t const bound = 16 * 1024 * 1024;
    auto dao = std::make_shared<SQLiteLoggerDAO>(
        std::make_unique<FolderPathProvider>(folder.path()), SQLiteLoggerDAO::Checkpoints::OwnThread,
        SQLiteLoggerDAO::MAX_HELD_ROWS, SQLiteLoggerDAO::MAX_HELD_BYTES, bound);
    dao->setLoggerDefinitions({definition("texts", {"3_4_0"})});
    auto const logger = dao->getMappedLoggerIds().at("texts");
    std::int64_t next = 0;
    auto const texts = [&](int count) {
        std::vector<WriteRequest> rows;
        for (int i = 0; i < count; ++i, ++next) {
            rows.push_back(row(logger, "3_4_0", std::string(64 * 1024, 't'), at(next)));
        }
        return rows;
    };
    // The checkpoint after the commit past 1,000 pages waits in its sync of
    // the file, so that a reader takes a snapshot of the log meanwhile.
    syncs.hold("data-logger.db");
    dao->writeValues(texts(80));
    dao->commit();
    ASSERT_FALSE(dao->commitDue().has_value());
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return syncs.held() > 0; }));
    SQLite::Database reader(file.string(), SQLite::OPEN_READONLY);
    reader.exec("BEGIN");
    ASSERT_EQ(reader.execAndGet("SELECT COUNT(*) FROM loggerValues").getInt(), 80);
    syncs.release();
    // Another program finds the write lock taken once the restart waits for
    // the reader (at most WalCheckpointer::RESTART_WAIT).
    SQLite::Database other(file.string(), SQLite::OPEN_READWRITE);
    ASSERT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            try {
                other.exec("BEGIN IMMEDIATE");
                other.exec("ROLLBACK");
                return false;
            } catch (SQLite::Exception const&) {
                return true;
            }
        },
        std::chrono::seconds(30)));
    dao->writeValues(texts(2));
    EXPECT_NO_THROW(dao->commit());
    EXPECT_TRUE(dao->commitDue().has_value()) << "the rows wait for the restart";
    EXPECT_FALSE(dao->deleteOldValues(std::chrono::milliseconds(100))) << "the pass waits for its next period";
    EXPECT_EQ(dao->figures().retentionTurnsHeld, 1u);
    ASSERT_NO_THROW(dao->setLoggerDefinitions({definition("texts", {"3_4_0"}), definition("levels", {"2_1_0"}, 7)}));
    auto const added = dao->getMappedLoggerIds();
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added.at("texts"), logger);
    EXPECT_EQ(added.at("levels"), logger + 1) << "numbered as SQLite numbers a row";
    dao->writeValues({row(added.at("levels"), "2_1_0", 1.5, at(next))});
    EXPECT_NO_THROW(dao->commit());
    EXPECT_TRUE(dao->commitDue().has_value());
    reader.exec("ROLLBACK");
    // As the loop commits a group that is due.
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] {
        dao->commit();
        return !dao->commitDue().has_value();
    }));
    EXPECT_EQ(dao->getDatabase().execAndGet("SELECT COUNT(*) FROM loggerValues").getInt(), 83);
    auto const stored = [&](std::string const& sql) { return dao->getDatabase().execAndGet(sql).getString(); };
    EXPECT_EQ(stored("SELECT group_concat(rowid || ':' || id, ' ') FROM loggerIds"),
              fmt::format("{}:texts {}:levels", logger, logger + 1));
    EXPECT_EQ(stored("SELECT group_concat(loggerId || ':' || days) FROM loggerRetention"),
              fmt::format("{}:7", logger + 1));
    EXPECT_EQ(stored("SELECT quote(value) FROM loggerValues WHERE loggerId = (SELECT rowid FROM loggerIds WHERE id = "
                     "'levels')"),
              "1.5");
    EXPECT_EQ(dao->figures().failedAttempts, 0u) << log.dump();
    EXPECT_FALSE(log.contains("database is locked")) << log.dump();
}

// The mark of a run is moved by every commit and ends "stopped" with the
// stop rows. A run that ended without them (a kill; here a database let go
// without logStop, which the core never does) gets them at its next start,
// at its last commit, for each element of the first list once, in the
// writers' look-up turns; the old mark stays until the last turn. A start
// that ends before its list keeps that mark for the next one. A clean stop
// adds nothing at the next start.
TEST_F(LoggerDatabaseTest, ARunEndedWithoutItsStopRowsGetsThemAtItsLastCommitFromTheNextList) {
    auto const stopRows = [&] {
        return sqlite(
            "SELECT group_concat(id || '@' || dateTime, ' ') FROM (SELECT id, dateTime FROM loggerValues "
            "WHERE loggerId IS NULL ORDER BY rowid)");
    };
    auto const now = [] { return daysAgo(0).time_since_epoch().count(); };
    std::int64_t before = 0, after = 0;
    {
        auto dao = open();
        dao->setLoggerDefinitions({definition("a", {"2_1_0"})});
        dao->writeValues({row(dao->getMappedLoggerIds().at("a"), "2_1_0", 1.0, at(1000))});
        before = now();
        dao->commit();
        after = now();
    }
    // Opened and let go before any list: the mark stays as it was.
    open().reset();
    EXPECT_EQ(stopRows(), "\n");
    // Enough elements for several turns of the loop. A row of this run that
    // comes meanwhile is written after them.
    std::vector<std::string> many{"2_1_0", "2_2_0"};
    for (int i = 0; i < 15'000; ++i) many.push_back(fmt::format("3_{}_0", i));
    auto const oldMark = sqlite("SELECT aliveUntil || '/' || stopped FROM loggerRun");
    std::string stops;
    std::int64_t time = 0;
    {
        auto dao = open();
        dao->setLoggerDefinitions({definition("a", many), definition("b", {"2_2_0", "2_3_0"})});
        // The turns, as the loop runs them (StopRowTurns).
        EXPECT_TRUE(dao->stopRowsLeft());
        int turns = 0;
        while (dao->stopRowsLeft()) {
            dao->writeStopRows(StopRowTurns::TURN);
            ++turns;
            if (turns == 1) {
                EXPECT_EQ(sqlite("SELECT aliveUntil || '/' || stopped FROM loggerRun"), oldMark)
                    << "the old mark stays until the last turn";
                // A row of this run waits behind them, a commit too.
                dao->writeValues({row(dao->getMappedLoggerIds().at("a"), "2_1_0", 2.0, at(5000))});
                dao->commit();
            }
            ASSERT_LT(turns, 100'000);
        }
        EXPECT_GE(turns, 3) << "15,004 rows of at most 4,096 a turn, besides the list's";
        EXPECT_NE(sqlite("SELECT aliveUntil || '/' || stopped FROM loggerRun"), oldMark);
        ASSERT_TRUE(OstrelIot::Testing::eventually([&] {
            try {
                dao->commit();
            } catch (std::exception const&) {
            }
            return !dao->commitDue();
        }));
        stops = stopRows();
        auto const mark = stops.find('@');
        ASSERT_NE(mark, std::string::npos) << stops.substr(0, 200);
        time = std::stoll(stops.substr(mark + 1));
        EXPECT_GE(time, before);
        EXPECT_LE(time, after);
        std::string expected;
        for (auto const& id : many) expected += fmt::format("{}@{} ", id, time);
        expected += fmt::format("2_3_0@{}", time);
        EXPECT_TRUE(stops == expected + "\n") << "each element of the list once, at the mark";
        EXPECT_EQ(sqlite("SELECT count(*) FROM loggerValues WHERE id = '2_1_0' AND value IS NOT NULL AND rowid < "
                         "(SELECT max(rowid) FROM loggerValues WHERE loggerId IS NULL)"),
                  "1\n")
            << "the new run's row comes after every stop row of the run before";
        dao->logStop({"2_1_0", "2_2_0", "2_3_0"}, at(9000));
        EXPECT_TRUE(stopRows() == expected + " 2_1_0@9000 2_2_0@9000 2_3_0@9000\n");
    }
    auto const cleanly = stopRows();
    open()->setLoggerDefinitions({definition("a", {"2_1_0", "2_2_0"})});
    EXPECT_EQ(stopRows(), cleanly) << "after a clean stop";
}

// A log whose values stand still commits nothing: keepAlive, which the core
// calls every ALIVE_PERIOD, moves the mark once half of it has passed
// without a commit, so that the stop rows of a kill lie at most about the
// period before it; sooner it writes nothing.
TEST_F(LoggerDatabaseTest, AnIdleLogsMarkFollowsItWithoutCommits) {
    auto const now = [] { return daysAgo(0).time_since_epoch().count(); };
    std::int64_t committed = 0;
    {
        auto dao = open();
        dao->setLoggerDefinitions({definition("a", {"2_1_0"})});
        dao->writeValues({row(dao->getMappedLoggerIds().at("a"), "2_1_0", 1.0, at(1000))});
        dao->commit();
        committed = now();
        auto const mark = [&] { return dao->getDatabase().execAndGet("SELECT aliveUntil FROM loggerRun").getInt64(); };
        auto const first = mark();
        dao->keepAlive();
        EXPECT_EQ(mark(), first) << "a mark younger than half of ALIVE_PERIOD stays";
        // As the core's timer calls it.
        ASSERT_TRUE(OstrelIot::Testing::eventually(
            [&] {
                dao->keepAlive();
                return mark() != first;
            },
            std::chrono::seconds(60)));
        auto const period = std::chrono::duration_cast<std::chrono::milliseconds>(ILoggerDAO::ALIVE_PERIOD).count();
        EXPECT_GE(mark(), first + period / 2);
    }
    // Let go without logStop: the next start ends the log at the moved mark.
    {
        auto dao = open();
        dao->setLoggerDefinitions({definition("a", {"2_1_0"})});
        dao->writeStopRows(StopRowTurns::TURN);
        EXPECT_FALSE(dao->stopRowsLeft());
    }
    auto const stop = sqlite("SELECT dateTime FROM loggerValues WHERE loggerId IS NULL");
    ASSERT_FALSE(stop.empty());
    auto const period = std::chrono::duration_cast<std::chrono::milliseconds>(ILoggerDAO::ALIVE_PERIOD).count();
    EXPECT_GE(std::stoll(stop), committed + period / 2 - 1000) << "not at the last commit";
}

// The stop rows meet no lock of the checkpointer. A passive checkpoint
// that finds the log's header changed while it read it (a commit came
// meanwhile) reads it again under the write lock: held there (a thread taken
// off the processor) far longer than the writer waits for a lock of its own
// checkpointer, it delays the stop, and the stop rows are all written.
TEST_F(LoggerDatabaseTest, TheStopRowsWaitForACheckpointThatHoldsTheWriteLock) {
    OstrelIot::Testing::LogCapture log;
    OstrelIot::Testing::FileSyncs syncs;
    auto dao = open();
    dao->setLoggerDefinitions({definition("a", {"2_1_0", "2_2_0"})});
    auto const logger = dao->getMappedLoggerIds().at("a");
    // The list's own commit has had its checkpoint.
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return dao->figures().checkpoints >= 1; }));
    syncs.holdBarriers("data-logger.db");
    dao->writeValues({row(logger, "2_1_0", 1.0, at(1000))});
    dao->commit();
    // The checkpoint after that commit has read half of the header.
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return syncs.barriersHeld() >= 1; }));
    dao->writeValues({row(logger, "2_2_0", 2.0, at(1100))});
    dao->commit();
    ASSERT_FALSE(dao->commitDue().has_value()) << "the second commit went through";
    syncs.passBarrier();
    // It found the other half changed, and reads the header again under the
    // write lock.
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return syncs.barriersHeld() >= 2; }));
    // Held until the stop has ended, or for a good while: a stop that does
    // not wait fails within a few milliseconds. The stop runs on this
    // thread, whose barriers are never held.
    std::atomic<bool> stopped{false};
    bool endedWhileHeld = false;
    std::thread releaser([&] {
        endedWhileHeld = OstrelIot::Testing::eventually([&] { return stopped.load(); }, std::chrono::milliseconds(300));
        syncs.release();
    });
    std::string failure;
    try {
        dao->logStop({"2_1_0", "2_2_0"}, at(5000));
    } catch (std::exception const& error) {
        failure = error.what();
    }
    stopped = true;
    releaser.join();
    EXPECT_FALSE(endedWhileHeld) << "the stop went on while the checkpoint held the write lock: " << failure;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(sqlite("SELECT group_concat(id || '@' || dateTime || '=' || ifnull(value, 'stop'), ' ') FROM "
                     "loggerValues"),
              "2_1_0@1000=1.0 2_2_0@1100=2.0 2_1_0@5000=stop 2_2_0@5000=stop\n");
    EXPECT_FALSE(log.contains("database is locked")) << log.dump();
}

// A file the disk's shortage meets while small (a new one, or one a full
// disk meets at its start) keeps to at least DatabaseByteBound::MIN_BYTES:
// kept to its few pages, of which its own schema and index take most, it
// gave up every row it took, whatever the loggers' intervals.
TEST(LoggerDatabaseRoomTest, ASmallFileOnADiskShortOfItsReserveKeepsItsRows) {
    OstrelIot::Testing::LogCapture log;
    OstrelIot::Testing::TempDirectory folder;
    for (std::uint64_t const free : {FREE_SPACE_RESERVE - 1, std::uint64_t{0}}) {
        SCOPED_TRACE(free);
        for (char const* file : {"data-logger.db", "data-logger.db-wal", "data-logger.db-shm"}) {
            std::filesystem::remove(folder / file);
        }
        auto dao = std::make_shared<SQLiteLoggerDAO>(
            std::make_unique<FolderPathProvider>(folder.path()), SQLiteLoggerDAO::Checkpoints::OwnThread,
            SQLiteLoggerDAO::MAX_HELD_ROWS, SQLiteLoggerDAO::MAX_HELD_BYTES,
            SQLiteLoggerDAO::DEFAULT_MAX_DATABASE_BYTES, [free] { return free; });
        dao->setLoggerDefinitions({definition("levels", {"2_1_0", "2_2_0"})});
        auto const logger = dao->getMappedLoggerIds().at("levels");
        for (int scan = 0; scan < 50; ++scan) {
            dao->writeValues({row(logger, "2_1_0", 1.0 * scan, at(1000 + scan)),
                              row(logger, "2_2_0", std::string(100, 't'), at(1000 + scan))});
            ASSERT_TRUE(OstrelIot::Testing::eventually([&] {
                dao->commit();
                return !dao->commitDue();
            }));
            while (dao->deleteOldValues(std::chrono::milliseconds(100))) {
            }
        }
        EXPECT_EQ(dao->getDatabase().execAndGet("SELECT COUNT(*) FROM loggerValues").getInt(), 100);
        EXPECT_LT(databaseBytes(dao->getDatabase()).file, DatabaseByteBound::MIN_BYTES);
    }
    EXPECT_FALSE(log.contains("Making room")) << log.dump();
}

// A file far past its bound (a bound lowered at a start, a disk gone short
// of its reserve) is brought within it by the pass, a turn at a time. A
// group's commit deletes at least the bytes it adds, and about a turn more,
// never the whole backlog, which would hold the logger's loop for as long
// as that takes.
TEST(LoggerDatabaseRoomTest, AGroupOnAFileFarPastItsBoundDeletesAboutItsOwnBytesAndThePassTheRest) {
    OstrelIot::Testing::TempDirectory folder;
    OstrelIot::Testing::LogCapture log;
    auto const open = [&](std::uint64_t bound) {
        return std::make_shared<SQLiteLoggerDAO>(
            std::make_unique<FolderPathProvider>(folder.path()), SQLiteLoggerDAO::Checkpoints::OwnThread,
            SQLiteLoggerDAO::MAX_HELD_ROWS, SQLiteLoggerDAO::MAX_HELD_BYTES, bound);
    };
    // As the loop commits a group that is due.
    auto const commit = [](SQLiteLoggerDAO& dao) {
        return OstrelIot::Testing::eventually([&] {
            dao.commit();
            return !dao.commitDue().has_value();
        });
    };
    constexpr std::int64_t backlog = 400'000;
    std::uint32_t logger = 0;
    {
        auto dao = open(SQLiteLoggerDAO::DEFAULT_MAX_DATABASE_BYTES);
        dao->setLoggerDefinitions({definition("levels", {"2_1_0"})});
        logger = dao->getMappedLoggerIds().at("levels");
        for (std::int64_t first = 0; first < backlog; first += 50'000) {
            std::vector<WriteRequest> rows;
            for (auto i = first; i < first + 50'000; ++i) {
                rows.push_back(row(logger, "2_1_0", static_cast<double>(i), at(i)));
            }
            dao->writeValues(std::move(rows));
            ASSERT_TRUE(commit(*dao));
        }
    }
    std::uint64_t const bound = 1024 * 1024;
    auto dao = open(bound);
    auto const count = [&] { return dao->getDatabase().execAndGet("SELECT COUNT(*) FROM loggerValues").getInt64(); };
    ASSERT_EQ(count(), backlog);
    dao->writeValues({row(logger, "2_1_0", -1.0, at(backlog))});
    ASSERT_TRUE(commit(*dao));
    EXPECT_GT(count(), backlog / 2) << "the group's commit left the backlog to the pass";
    EXPECT_LT(count(), backlog + 1) << "and deleted at least what it added";
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            while (dao->deleteOldValues(std::chrono::milliseconds(100))) {
            }
            return databaseBytes(dao->getDatabase()).used <= bound - bound / 8;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(dao->getDatabase().execAndGet("SELECT MAX(dateTime) FROM loggerValues").getInt64(), backlog)
        << "the newest row stays";
    EXPECT_EQ(dao->figures().failedAttempts, 0u) << log.dump();
}

}  // namespace
}  // namespace OstrelIot::DataLogger::Testing
