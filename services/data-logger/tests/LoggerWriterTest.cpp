#include "LoggerDatabaseFixture.hpp"

#include "ChecksumHelper.hpp"
#include "LoggerWriter.hpp"

#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/Sanitizers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <ctime>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

namespace OstrelIot::DataLogger::Testing {
namespace {

TagFieldValue element(TagValue value, std::int64_t milliseconds, TagState state = TagState::OK) {
    return TagFieldValue{0, std::move(value), at(milliseconds), state};
}

class LoggerWriterTest : public LoggerDatabaseTest {
protected:
    std::shared_ptr<SQLiteLoggerDAO> dao = open();
    std::shared_ptr<ChecksumHelper const> checksum = std::make_shared<ChecksumHelper const>();

    LoggerWriter writer(std::vector<LoggerTag> tags, bool enabled = true, bool hasChecksum = false) {
        return LoggerWriter(dao, tags, 7, hasChecksum, enabled, checksum);
    }
    // What another program sees once the open group is committed.
    std::string rows() {
        dao->commit();
        return sqlite("SELECT id, value, dateTime, loggerId FROM loggerValues ORDER BY rowid;");
    }
    std::string count() {
        dao->commit();
        return sqlite("SELECT COUNT(*) FROM loggerValues;");
    }
    std::string storedRows() {
        dao->commit();
        return sqlite(
            "SELECT id, CASE WHEN typeof(value) = 'text' THEN length(value) ELSE value END, dateTime "
            "FROM loggerValues ORDER BY rowid;");
    }
    // The file takes no new page on the writer's connection: a full disk. Set
    // while the connection holds the open group, which knows the file's size.
    void fillTheDisk() { dao->getDatabase().exec("PRAGMA max_page_count=1"); }
    void freeTheDisk() { dao->getDatabase().exec("PRAGMA max_page_count=1073741823"); }
};

TEST_F(LoggerWriterTest, ANumberIsWrittenWhenItLeavesTheDeadbandAroundTheStoredValue) {
    struct Case {
        double threshold;
        double next;
        bool written;
    };
    for (auto const& c : {Case{0.5, 10.4, false}, Case{0.5, 10.5, true}, Case{0.5, 9.5, true}, Case{0.5, 9.6, false},
                          Case{0, 10.0, true}, Case{0, 10.001, true}}) {
        SCOPED_TRACE(::testing::Message() << "deadband " << c.threshold << ", next " << c.next);
        dao->commit();
        sqlite("DELETE FROM loggerValues;");
        auto w = writer({{"2_1_0", c.threshold}});
        w.setValue("2_1_0", element(10.0, 1000));
        w.update();
        w.setValue("2_1_0", element(c.next, 2000));
        w.update();
        EXPECT_EQ(count(), c.written ? "2\n" : "1\n");
    }
}

// A project logs up to hundreds of thousands of elements, an element often
// under several loggers: a writer holds, per element, its definition, its
// share of the value waiting (one copy for all loggers of the element) and
// what tells the value stored, and no node of a lookup structure. Counted in
// the heap, once every element has a value waiting.
TEST_F(LoggerWriterTest, AnElementCostsItsDefinitionAndTwoValuesInMemory) {
    constexpr std::size_t elementCount = 20'000;
    std::vector<LoggerTag> tags;
    for (std::size_t i = 0; i < elementCount; ++i) tags.push_back({fmt::format("2_20_{}", i), 0.5});
    auto const heap = OstrelIot::Testing::heapInUse;
    auto const before = heap();
    std::optional<LoggerWriter> w;
    w.emplace(dao, tags, 7, false, true, checksum);
    for (auto const& tag : tags) w->setValue(tag.id, element(1.0, 1000));
    auto const perElement = (heap() - before) / elementCount;
    // An element's id and deadband (40 bytes), the value waiting with its
    // time and state (72) and the value stored with its time (56), and a
    // little slack.
    EXPECT_LE(perElement, 192u);
    w->update();
    while (w->lookUp()) {
    }
    EXPECT_EQ(count(), "20000\n");
}

// A writer made anew for many elements whose values carry old times (kept
// over a restart) asks for their first rows in turns: the rows its logger
// stored already are not stored again, the others are, each once, and an
// element's newer value waits behind its first row. The longest turn is
// printed beside the whole look-up, which one scan took before.
TEST_F(LoggerWriterTest, TheFirstRowsOfManyElementsAreLookedUpInTurnsAndWrittenOnce) {
    constexpr std::size_t elementCount = 20'000;
    std::vector<LoggerTag> tags;
    for (std::size_t i = 0; i < elementCount; ++i) tags.push_back({fmt::format("2_20_{}", i), 0});
    {
        auto first = writer(tags);
        for (auto const& tag : tags) first.setValue(tag.id, element(1.0, 1000));
        first.update();
        while (first.lookUp()) {
        }
    }
    ASSERT_EQ(count(), "20000\n");

    // Even elements come again as stored, odd ones with another value.
    auto again = writer(tags);
    for (std::size_t i = 0; i < elementCount; ++i) again.setValue(tags[i].id, element(i % 2 ? 2.0 : 1.0, 1000));
    using Clock = std::chrono::steady_clock;
    Clock::duration longest{};
    Clock::duration all{};
    std::size_t turns = 0;
    auto const turn = [&] {
        auto const start = Clock::now();
        again.lookUp();
        auto const took = Clock::now() - start;
        longest = std::max(longest, took);
        all += took;
        ++turns;
    };
    again.update();
    ASSERT_TRUE(again.lookUpsLeft()) << "one turn is not the whole look-up";
    // The last element in id order: its first row is answered last.
    again.setValue("2_20_9999", element(3.0, 5000));
    again.update();
    while (again.lookUpsLeft()) turn();
    EXPECT_GT(turns, 1u);
    EXPECT_EQ(count(), std::to_string(elementCount + elementCount / 2) + "\n");
    again.update();
    dao->commit();
    EXPECT_EQ(sqlite("SELECT group_concat(value || '@' || dateTime, ' ') FROM loggerValues WHERE id = '2_20_9999';"),
              "1.0@1000 2.0@1000 3.0@5000\n");
    EXPECT_EQ(sqlite("SELECT COUNT(*) FROM (SELECT id, value, dateTime FROM loggerValues GROUP BY id, value, "
                     "dateTime HAVING COUNT(*) > 1);"),
              "0\n")
        << "no row stored twice";
    // A writer that goes (an edit, a removal, the stop) looks up and writes
    // all it holds first, however many turns that takes.
    auto last = writer(tags);
    for (auto const& tag : tags) last.setValue(tag.id, element(4.0, 1000));
    last.retire(nullptr);
    EXPECT_EQ(count(), std::to_string(2 * elementCount + elementCount / 2 + 1) + "\n");
    std::cout << "look-up of " << elementCount << " first rows: " << turns + 2 << " turns, the longest of those after "
              << "the scans " << std::chrono::duration<double, std::milli>(longest).count() << " ms, those together "
              << std::chrono::duration<double, std::milli>(all).count() << " ms\n";
}

TEST_F(LoggerWriterTest, TextsAndFlagsAreWrittenAgainAndOneScanKeepsTheNewestValuePerElement) {
    auto w = writer({{"3_1_0", 0.5}, {"1_1_0", 0.5}, {"2_1_0", 0.5}});
    w.setValue("3_1_0", element("on", 1000));
    w.setValue("1_1_0", element(true, 1000));
    w.update();
    w.setValue("3_1_0", element("on", 2000));
    w.setValue("1_1_0", element(true, 2000));
    w.setValue("2_1_0", element(1.0, 2000));
    w.setValue("2_1_0", element(2.0, 2100));
    w.setValue("2_1_0", element(3.0, 2200));
    w.update();
    // Out-of-range values are logged like good ones; a bad state never meets the deadband.
    w.setValue("2_1_0", element(3.1, 3000, TagState::COMMUNICATION_ERROR));
    w.update();
    EXPECT_EQ(rows(),
              "1_1_0|1|1000|7\n3_1_0|on|1000|7\n"
              "1_1_0|1|2000|7\n2_1_0|3.0|2200|7\n3_1_0|on|2000|7\n"
              "2_1_0|3.1|3000|7\n");
}

// The current values are handed to the writers again when definitions
// change: a value that comes again with the time it was stored with is in
// the database already. The same value at a later time is a new row.
TEST_F(LoggerWriterTest, AValueThatComesAgainWithTheTimeItWasStoredWithIsNotStoredTwice) {
    auto w = writer({{"3_1_0", 0}, {"1_1_0", 0}, {"2_1_0", 0}, {"2_2_0", 0}});
    for (int round = 0; round < 2; ++round) {
        w.setValue("3_1_0", element("on", 1000));
        w.setValue("1_1_0", element(true, 1000));
        w.setValue("2_1_0", element(std::nan(""), 1000));
        w.setValue("2_2_0", element(5.0, 1000));
        w.update();
    }
    w.setValue("3_1_0", element("on", 2000));
    w.setValue("2_2_0", element(6.0, 1000));
    w.update();
    EXPECT_EQ(rows(),
              "1_1_0|1|1000|7\n2_1_0||1000|7\n2_2_0|5.0|1000|7\n3_1_0|on|1000|7\n"
              "2_2_0|6.0|1000|7\n3_1_0|on|2000|7\n");
}

TEST_F(LoggerWriterTest, ADisabledWriterKeepsTheNewestValueAndWritesItWhenSwitchedOn) {
    auto w = writer({{"2_1_0", 0}}, false);
    w.setValue("2_1_0", element(1.0, 1000));
    w.setValue("2_1_0", element(2.0, 1500));
    w.update();
    EXPECT_EQ(rows(), "");
    w.setEnabled(true);
    w.update();
    EXPECT_EQ(rows(), "2_1_0|2.0|1500|7\n");
    w.setEnabled(false);
    w.setValue("2_1_0", element(3.0, 2000));
    w.update();
    EXPECT_EQ(rows(), "2_1_0|2.0|1500|7\n");
}

// Rows the file cannot take (a full disk) are kept, those of earlier scans
// of the open group included, and reach the file once it takes them again;
// the writer counts them as stored from the hand-over on.
TEST_F(LoggerWriterTest, ScansTheFileCannotTakeAreKeptAndWrittenOnceItCan) {
    auto w = writer({{"2_1_0", 0.5}, {"3_1_0", 0}});
    w.setValue("2_1_0", element(10.0, 1000));
    w.update();
    dao->commit();
    w.setValue("2_1_0", element(11.0, 2000));
    w.update();
    fillTheDisk();
    // A value that needs pages of its own.
    w.setValue("3_1_0", element(std::string(20'000, 'a'), 3000));
    EXPECT_NO_THROW(w.update());
    EXPECT_THROW(dao->commit(), std::runtime_error);
    EXPECT_EQ(sqlite("SELECT COUNT(*) FROM loggerValues;"), "1\n");
    EXPECT_EQ(dao->figures().rowsStored, 1u) << "rows count as stored only once they are committed";
    freeTheDisk();
    EXPECT_EQ(storedRows(), "2_1_0|10.0|1000\n2_1_0|11.0|2000\n3_1_0|20000|3000\n");
    EXPECT_EQ(dao->figures().rowsStored, 3u);
    // Handed over counts for the deadband: 11.2 stays pending.
    w.setValue("2_1_0", element(11.2, 4000));
    w.update();
    EXPECT_EQ(count(), "3\n");
}

// A full disk costs the loop no exception and no scan: the rows wait, the
// failure is logged, and the cycle's commit writes them once the file takes
// them again.
TEST_F(LoggerWriterTest, TheCycleGoesOnThroughAFullDiskAndWritesTheKeptRowsLater) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{"data-logger"});
    auto cycle = std::make_shared<WriteCycle>(dao, handler);
    auto inner = std::make_unique<LoggerWriter>(dao, std::vector<LoggerTag>{{"2_1_0", 0}}, 7, false, true, checksum);
    OstrelIot::Testing::LogCapture log;
    auto decorated = handler->callInContextReturn<std::shared_ptr<AsioLoggerWriterDecorator>>([&] {
        dao->writeValues({WriteRequest{7, "2_1_0", 1.0, at(500), ""}});
        fillTheDisk();
        auto d = std::make_shared<AsioLoggerWriterDecorator>(std::move(inner), handler, 10, cycle);
        d->setValue("2_1_0", element(std::string(20'000, 'b'), 1000));
        return d;
    });
    EXPECT_TRUE(log.waitFor("data-logger: Couldn't write into database"));
    // On the loop, which owns the connection.
    handler->callInContextReturn<bool>([&] {
        freeTheDisk();
        return true;
    });
    auto const stored = [&] {
        return handler->callInContextReturn<std::string>([&] {
            return sqlite(
                "SELECT id, CASE WHEN typeof(value) = 'text' THEN length(value) ELSE value END, "
                "dateTime FROM loggerValues ORDER BY rowid;");
        });
    };
    EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return stored() == "2_1_0|1.0|500\n2_1_0|20000|1000\n"; }))
        << stored();
    handler->stop();
}

TEST_F(LoggerWriterTest, TheRowChecksumIsTheSha256OfTheDocumentedText) {
    struct Case {
        std::int64_t milliseconds;
        TagValue value;
        std::string text;
    };
    for (auto const& c : {Case{1709280930250, 12.5, "2024-03-01T08:15:30.250OSTRL12.5"},
                          Case{0, "Grün;\"x\"", "1970-01-01T00:00:00.000OSTRLGrün;\"x\""},
                          Case{1709280930001, true, "2024-03-01T08:15:30.001OSTRLtrue"},
                          Case{1709280930001, 1234567.0, "2024-03-01T08:15:30.001OSTRL1.23457e+06"},
                          Case{1709280930001, TagValue{}, "2024-03-01T08:15:30.001OSTRL"}}) {
        SCOPED_TRACE(c.text);
        ChecksumHelper const helper;
        EXPECT_EQ(helper.checksumText(at(c.milliseconds), c.value), c.text);
        auto const expected = OstrelIot::Testing::runCommand("printf '%s' " + OstrelIot::Testing::shellQuote(c.text) +
                                                             " | openssl dgst -sha256 -r | cut -d' ' -f1");
        ASSERT_EQ(expected.exitCode, 0) << "the openssl program is needed";
        EXPECT_EQ(helper.createChecksum(at(c.milliseconds), c.value) + "\n", expected.output);
    }

    // The writer stores it with the row; another constant gives another sum.
    auto w = writer({{"2_1_0", 0}}, true, true);
    w.setValue("2_1_0", element(12.5, 1709280930250));
    w.update();
    dao->commit();
    EXPECT_EQ(sqlite("SELECT checksum FROM loggerValues;"),
              ChecksumHelper().createChecksum(at(1709280930250), 12.5) + "\n");
    EXPECT_NE(ChecksumHelper("ABCDE").createChecksum(at(1709280930250), 12.5),
              ChecksumHelper().createChecksum(at(1709280930250), 12.5));
    EXPECT_FALSE(ChecksumHelper::isValidConstant("abcde"));
    EXPECT_FALSE(ChecksumHelper::isValidConstant("ABCDEF"));
}

// Every stored row checks against its own checksum, including the values
// SQLite changes on the way in (a NaN is stored as NULL) or spells its own
// way (the infinities). The expected sum is computed apart from the writer:
// from the row as the sqlite3 tool reads it, with the C library's clock and
// number formatting and the openssl tool's SHA-256.
TEST_F(LoggerWriterTest, EveryStoredRowMatchesAChecksumComputedIndependentlyFromTheRow) {
    struct Case {
        char const* id;
        TagValue value;
        char const* storedType;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    std::vector<Case> const cases{
        {"2_1_0", nan, "null"}, {"2_2_0", -nan, "null"},      {"2_3_0", inf, "real"},    {"2_4_0", -inf, "real"},
        {"2_5_0", 2.5, "real"}, {"2_6_0", 1234567.0, "real"}, {"2_7_0", "Grün", "text"}, {"2_8_0", TagValue{}, "null"},
    };
    std::vector<LoggerTag> tags;
    for (auto const& c : cases) tags.push_back({c.id, 0});
    auto w = writer(tags, true, true);
    std::int64_t time = 1709280930001;
    for (auto const& c : cases) w.setValue(c.id, element(c.value, time++));
    w.update();
    dao->commit();

    auto const table = sqlite("SELECT id, typeof(value), value, dateTime, checksum FROM loggerValues ORDER BY rowid;");
    std::istringstream lines(table);
    std::string line;
    std::size_t row = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(row, cases.size()) << table;
        auto const& c = cases[row++];
        SCOPED_TRACE(line);
        std::vector<std::string> columns;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');) columns.push_back(field);
        ASSERT_EQ(columns.size(), 5u);
        EXPECT_EQ(columns[0], c.id);
        EXPECT_EQ(columns[1], c.storedType);
        // The value as text: none for NULL, "%g" for a real, a text as it is.
        std::string value = columns[2];
        if (columns[1] == "real") {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%g", std::strtod(columns[2].c_str(), nullptr));
            value = buffer;
        }
        // The time as "%FT%T" in UTC with milliseconds.
        auto const milliseconds = std::stoll(columns[3]);
        std::time_t const seconds = milliseconds / 1000;
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
        auto const text = fmt::format("{}.{:03}OSTRL{}", when, milliseconds % 1000, value);
        auto const expected = OstrelIot::Testing::runCommand("printf '%s' " + OstrelIot::Testing::shellQuote(text) +
                                                             " | openssl dgst -sha256 -r | cut -d' ' -f1");
        ASSERT_EQ(expected.exitCode, 0) << "the openssl program is needed";
        EXPECT_EQ(columns[4] + "\n", expected.output) << text;
    }
    EXPECT_EQ(row, cases.size()) << table;

    // The trend's check (the same computation over the point as read back)
    // holds for every row.
    for (auto const& c : cases) {
        auto const points = dao->getByTimeSpan(c.id, 7, at(0), at(time), false);
        ASSERT_EQ(points.size(), 1u) << c.id;
        EXPECT_EQ(checksum->createChecksum(points[0].time, points[0].value), points[0].checksum) << c.id;
    }
}

// A group that no scan follows is committed by the cycle's timer once due,
// and so is one whose commit the file refused: the cycle tries it again
// when the database says, not at the next scan an hour later.
TEST_F(LoggerWriterTest, TheCycleCommitsAGroupThatNoScanFollows) {
    struct Case {
        char const* what;
        bool refusedFirst;
    };
    for (auto const& c : {Case{"refused by a full disk first", true}, Case{"taken at once", false}}) {
        SCOPED_TRACE(c.what);
        auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{"data-logger"});
        LoggerWriterFactory factory(dao, handler, checksum);
        auto const onLoop = [&](auto run) { return handler->callInContextReturn<bool>(run); };
        auto const failed = dao->figures().failedAttempts;
        auto const opened = onLoop([&] {
            if (c.refusedFirst) fillTheDisk();
            auto writer = factory.create({{"2_1_0", 0}}, 7, 3'600'000, false, true);
            // A value that needs pages of its own.
            writer->setValue("2_1_0", element(std::string(20'000, 'a'), 1000));
            writer->update();
            return dao->commitDue().has_value();
        });
        EXPECT_TRUE(opened) << "the scan's row waits in the open group";
        if (c.refusedFirst) {
            // The scan's insert, then the timer's commit.
            EXPECT_TRUE(OstrelIot::Testing::eventually(
                [&] { return onLoop([&] { return dao->figures().failedAttempts >= failed + 2; }); },
                std::chrono::seconds(20)));
            onLoop([&] {
                freeTheDisk();
                return true;
            });
        }
        EXPECT_TRUE(OstrelIot::Testing::eventually(
            [&] { return sqlite("SELECT COUNT(*) FROM loggerValues;") == "1\n"; }, std::chrono::seconds(20)));
        EXPECT_FALSE(onLoop([&] { return dao->commitDue().has_value(); }));
        handler->stop();
        sqlite("DELETE FROM loggerValues;");
    }
}

// The stop rows of a killed run as the turns see them: `left` rows, none of
// which a turn gets written while `blocked` (another program's lock); the
// times of the turns.
class StopRowsDao final : public ILoggerDAO {
public:
    std::atomic<int> left{0};
    std::atomic<bool> blocked{false};
    std::vector<Clock::time_point> turns;

    bool stopRowsLeft() const override { return left > 0; }
    bool writeStopRows(Clock::duration) override {
        turns.push_back(Clock::now());
        if (blocked || left == 0) return false;
        --left;
        return true;
    }
    void setLoggerDefinitions(std::vector<LoggerDefinition> const&) override {}
    void writeValues(std::vector<WriteRequest>) override {}
    void commit() override {}
    std::optional<Clock::time_point> commitDue() const override { return std::nullopt; }
    std::vector<bool> alreadyStored(std::vector<WriteRequest const*> const& rows, Clock::duration) override {
        return std::vector<bool>(rows.size(), false);
    }
    void logStop(std::vector<std::string> const&, TimePoint) override {}
    void keepAlive() override {}
    std::vector<LoggerPoint> getByTimeSpan(std::string const&, std::uint32_t, TimePoint, TimePoint, bool) override {
        return {};
    }
    GroupedValues getGroupedByTimeStamp(TimePoint, TimePoint, std::vector<std::string> const&) override { return {}; }
    GroupedValues getGroupedSlice(TimePoint, TimePoint, std::vector<std::string> const&, std::size_t) override {
        return {};
    }
    std::vector<std::string> idsWithValues(TimePoint, TimePoint, std::vector<std::string> const&) override {
        return {};
    }
    bool deleteOldValues(Clock::duration) override { return false; }
    std::map<std::string, std::uint32_t> getMappedLoggerIds() override { return {}; }
};

// The turns follow one another while they get on, with the loop's other
// work between them; a turn that gets no further is tried again later,
// twice as late each time up to a second, not at once (a lock held for
// minutes would keep the loop spinning); once none is left, none comes.
TEST(StopRowTurnsTest, TurnsGoOnWhileTheyWriteAndBackOffWhileTheyCannot) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{"data-logger"});
    auto dao = std::make_shared<StopRowsDao>();
    StopRowTurns turns(dao, handler);
    auto const onLoop = [&](auto run) { return handler->callInContextReturn<std::size_t>(run); };
    auto const turnsSoFar = [&] { return onLoop([&] { return dao->turns.size(); }); };

    dao->left = 3;
    dao->blocked = true;
    onLoop([&] {
        turns.follow();
        turns.follow();
        return std::size_t{0};
    });
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return turnsSoFar() >= 6; }));
    auto const gaps = onLoop([&] {
        std::size_t ok = 0;
        auto expected = StopRowTurns::FIRST_RETRY;
        for (std::size_t at = 1; at < 6; ++at, expected *= 2) {
            if (dao->turns[at] - dao->turns[at - 1] >= expected) ++ok;
        }
        return ok;
    });
    EXPECT_EQ(gaps, 5u) << "each turn that got no further waited twice as long as the one before";

    dao->blocked = false;
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return dao->left == 0; }));
    auto const done = turnsSoFar();
    onLoop([&] {
        turns.follow();
        return std::size_t{0};
    });
    EXPECT_EQ(turnsSoFar(), done) << "no turn once none is left";
    handler->stop();
}

// Scans keep their period from the first scan; a loop held for many periods
// merges the scans it missed into the next, and says so once a minute.
TEST_F(LoggerWriterTest, ScansMissedWhileTheLoopWasHeldAreCountedAsMergedAndWarnedOnceAMinute) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{"data-logger"});
    LoggerWriterFactory factory(dao, handler, checksum);
    OstrelIot::Testing::LogCapture log;
    auto writer = handler->callInContextReturn<std::shared_ptr<ILoggerWriter>>([&] {
        return std::shared_ptr<ILoggerWriter>(factory.create({{"2_1_0", 0}}, 7, 10, false, true));
    });
    auto const hold = [&] {
        handler->callInContextReturn<bool>([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return true;
        });
    };
    hold();
    EXPECT_TRUE(log.waitFor("scans merged into later ones"));
    auto const merged = handler->callInContextReturn<std::uint64_t>([&] { return factory.writeCycle().mergedScans(); });
    EXPECT_GE(merged, 10u) << "300 ms held, 10 ms period";
    hold();
    EXPECT_TRUE(OstrelIot::Testing::eventually([&] {
        return handler->callInContextReturn<std::uint64_t>([&] { return factory.writeCycle().mergedScans(); }) > merged;
    }));
    EXPECT_EQ(log.count("scans merged into later ones"), 1u);
    handler->callInContextReturn<bool>([&] {
        writer.reset();
        return true;
    });
    handler->stop();
}

}  // namespace
}  // namespace OstrelIot::DataLogger::Testing
