#include "ostrel/data-logger/Service.hpp"
#include "HeldValueBytes.hpp"
#include "ostrel/tag-cache/Service.hpp"

#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/LoggerDefinitionConverter.hpp"
#include "ostrel/sqlite/DatabaseByteBound.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/Sanitizers.hpp"
#include "ostrel/testing/TagDefinitions.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <iostream>

namespace OstrelIot::DataLogger {
namespace {

using OstrelIot::Testing::eventually;
using OstrelIot::Testing::tagDefinition;

LoggerDefinition definition(std::string id, std::vector<LoggerTag> tags, std::optional<std::string> manual = {},
                            bool checksum = false) {
    LoggerDefinition d;
    d.id = std::move(id);
    d.tags = std::move(tags);
    d.scanRate = 20;
    d.hasChecksum = checksum;
    d.manualTagId = std::move(manual);
    return d;
}

// The tag cache and the data logger on the real broker, in a temporary HOME
// whose current project is "P".
class DataLoggerServiceTest : public SystemService::Testing::BrokerTest {
protected:
    OstrelIot::Testing::TempHome home;
    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<IService> loggerService = Service::create();
    std::shared_ptr<Service> logger = std::static_pointer_cast<Service>(loggerService);

    std::filesystem::path projects() const { return DirectoryHelper().getFolderLocation(OstrelIotDirectory::Projects); }
    std::filesystem::path databaseFile() const {
        return DirectoryHelper().getFolderLocation(OstrelIotDirectory::Databases) / "P" / "data-logger.db";
    }

    void SetUp() override {
        OstrelIot::Testing::writeTextFile(projects() / "projects.json", R"(["P"])");
        std::filesystem::create_directories(projects() / "P");
        load({cache, loggerService});
        cache->start({});
        logger->start({{"writeBufferTime", 3000}});
        ASSERT_TRUE(logger->started());
        broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(
            {tagDefinition("2_1", "Level", TagType::Numeric),
             tagDefinition("1_2", "Recording", TagType::Boolean, 0, false),
             tagDefinition("1_3", "Pump", TagType::Boolean, 0, false),
             tagDefinition("3_4", "Batch", TagType::String, 0, "")});
    }
    void TearDown() override {
        logger->stop();
        cache->stop();
    }

    void write(std::string const& id, TagValue value) {
        broker->getTagService()->writeTag(id, std::move(value), 0, std::nullopt);
    }
    // Rows as "<id>|<value>|<logger or stop>", read by a second connection.
    std::vector<std::string> rows(std::string const& where = "1") const {
        SQLite::Database db(databaseFile().string(), SQLite::OPEN_READONLY, 5000);
        SQLite::Statement select(db,
                                 "SELECT v.id, quote(value), ifnull(l.id, 'stop') FROM loggerValues v LEFT JOIN "
                                 "loggerIds l ON l.rowid = v.loggerId WHERE " +
                                     where + " ORDER BY v.rowid");
        std::vector<std::string> result;
        while (select.executeStep()) {
            result.push_back(select.getColumn(0).getString() + "|" + select.getColumn(1).getString() + "|" +
                             select.getColumn(2).getString());
        }
        return result;
    }
    // A String array "3_9" of `count` elements, and its elements as a logger
    // lists them.
    std::vector<LoggerTag> defineTextArray(std::uint32_t count) {
        broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(
            {tagDefinition("3_9", "Recipes", TagType::String, count, "")});
        std::vector<LoggerTag> tags;
        for (std::uint32_t index = 0; index < count; ++index) tags.push_back({"3_9_" + std::to_string(index), 0});
        return tags;
    }
    // Every element of that array set to `text`, one at a time: the tag
    // cache refuses writes past the bytes that wait for it. It has
    // published a write once it answers a read.
    void writeTextArray(std::uint32_t count, std::string const& text) {
        for (std::uint32_t index = 0; index < count; ++index) {
            broker->getTagService()->writeTag("3_9", TagValue{text}, index, std::nullopt);
            broker->getTagCacheService()->readAll(std::nullopt);
        }
    }
    // The rows loggers wrote of that array's elements.
    std::int64_t textArrayRows() const {
        SQLite::Database db(databaseFile().string(), SQLite::OPEN_READONLY, 5000);
        return db.execAndGet("SELECT COUNT(*) FROM loggerValues WHERE id LIKE '3_9_%' AND loggerId IS NOT NULL")
            .getInt64();
    }
    // Generous: a logger started with a write buffer time stores its rows
    // that much later, and a loaded machine adds to it.
    bool rowsBecome(std::vector<std::string> const& expected, std::string const& where = "1") {
        return eventually([&] { return rows(where) == expected; }, std::chrono::seconds(30));
    }
    std::vector<LoggerPoint> read(std::string const& loggerId, std::string const& tagId) {
        LoggerRequest request;
        request.loggerId = loggerId;
        request.tagId = tagId;
        request.to = TimePoint{std::chrono::milliseconds{std::numeric_limits<std::int64_t>::max() / 2}};
        request.valueCount = 1;
        return logger->readPoints(request);
    }
};

TEST_F(DataLoggerServiceTest, ValuesAreLoggedByDeadbandAndTheManualTagAndEndWithStopRows) {
    OstrelIot::Testing::LogCapture log;
    logger->setLoggerDefinitions({definition("fast", {{"2_1_0", 0.5}, {"1_3_0", 0}, {"3_4_0", 0}}),
                                  definition("manual", {{"2_1_0", 0}}, "1_2_0", true)});
    // The current values seed the writers: "manual" waits for its switch.
    EXPECT_TRUE(rowsBecome({"1_3_0|0|fast", "2_1_0|0.0|fast", "3_4_0|''|fast"})) << ::testing::PrintToString(rows());

    write("2_1", 10.0);
    ASSERT_TRUE(rowsBecome({"2_1_0|0.0|fast", "2_1_0|10.0|fast"}, "v.id = '2_1_0'"));
    write("2_1", 10.4);
    write("1_3", true);
    ASSERT_TRUE(rowsBecome({"1_3_0|0|fast", "1_3_0|1|fast"}, "v.id = '1_3_0'"));
    write("1_2", 1.0);  // not a flag: no switch
    write("1_2", true);
    ASSERT_TRUE(rowsBecome({"2_1_0|0.0|fast", "2_1_0|10.0|fast", "2_1_0|10.4|manual"}, "v.id = '2_1_0'"))
        << "10.4 stays inside fast's deadband; manual writes the newest value once switched on";
    write("1_2", false);
    write("2_1", 20.0);
    ASSERT_TRUE(
        rowsBecome({"2_1_0|0.0|fast", "2_1_0|10.0|fast", "2_1_0|10.4|manual", "2_1_0|20.0|fast"}, "v.id = '2_1_0'"));

    auto const flags = read("fast", "1_3_0");
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_EQ(flags[0].value, TagValue{false});
    EXPECT_EQ(flags[1].value, TagValue{true});
    EXPECT_EQ(read("manual", "2_1_0").size(), 1u);
    EXPECT_FALSE(log.contains("invalid checksum")) << log.dump();
    EXPECT_TRUE(read("nobody", "2_1_0").empty());
    EXPECT_THROW(read("fast", "no element"), std::runtime_error);

    logger->stop();
    SQLite::Database db(databaseFile().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) || ' ' || COUNT(DISTINCT dateTime) FROM loggerValues WHERE loggerId "
                            "IS NULL AND value IS NULL")
                  .getString(),
              "3 1")
        << "one stop row per logged element (2_1_0, which both log, once), all at one time";
    EXPECT_TRUE(logger->readPoints(LoggerRequest{}).empty());
    EXPECT_TRUE(logger->getCurrentLoggerDefinitions().empty());
}

// A trend across a stop shows the stop as a point without value, so the
// time the logger did not run is not drawn as the value before it; the stop
// row has no checksum and passes the check of a logger that has one.
TEST_F(DataLoggerServiceTest, ATrendShowsTheStopAsAPointWithoutValue) {
    OstrelIot::Testing::LogCapture log;
    auto const checked = definition("checked", {{"2_1_0", 0}}, {}, true);
    logger->setLoggerDefinitions({checked});
    ASSERT_TRUE(rowsBecome({"2_1_0|0.0|checked"}));
    write("2_1", 10.0);
    ASSERT_TRUE(rowsBecome({"2_1_0|0.0|checked", "2_1_0|10.0|checked"}));
    logger->stop();
    logger->start({{"writeBufferTime", 3000}});
    ASSERT_TRUE(logger->started());
    logger->setLoggerDefinitions({checked});
    // The restarted writer is handed 10.0 with the time it was stored at:
    // the row is there already and is not stored a second time.
    write("2_1", 20.0);
    ASSERT_TRUE(rowsBecome({"2_1_0|0.0|checked", "2_1_0|10.0|checked", "2_1_0|NULL|stop", "2_1_0|20.0|checked"}))
        << ::testing::PrintToString(rows());

    // In time order the stop comes after everything logged before it, and
    // the first value after the restart follows it.
    auto const points = read("checked", "2_1_0");
    ASSERT_EQ(points.size(), 4u);
    EXPECT_FALSE(points[2].value.hasValue);
    EXPECT_EQ(points[3].value, TagValue{20.0});
    for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(points[i].value.hasValue) << i;
    EXPECT_FALSE(log.contains("invalid checksum")) << log.dump();

    // A span that ends before it begins holds nothing, and has no
    // neighbours: they came newest first.
    LoggerRequest reversed;
    reversed.loggerId = "checked";
    reversed.tagId = "2_1_0";
    reversed.from = points[3].time;
    reversed.to = points[0].time;
    reversed.valueCount = 1;
    reversed.interpolateBoundaries = true;
    EXPECT_TRUE(logger->readPoints(reversed).empty());
}

// Rows stored while a logger had no checksum fail the check once it has one:
// a trend says so in one line, with how many, which element and logger, and
// a client asking again and again sets off no more lines than any warning of
// a client's making may take (a line per row per trend was 180,000 lines
// for one trend over 600,000 such rows).
TEST_F(DataLoggerServiceTest, RowsThatFailTheChecksumAreReportedOnceAReadingAndWithinTheLimitOfLines) {
    OstrelIot::Testing::LogCapture log;
    auto plain = definition("plain", {{"2_1_0", 0}});
    logger->setLoggerDefinitions({plain});
    ASSERT_TRUE(rowsBecome({"2_1_0|0.0|plain"})) << ::testing::PrintToString(rows());
    for (double const value : {1.0, 2.0, 3.0}) {
        write("2_1", value);
        ASSERT_TRUE(eventually([&] { return rows(fmt::format("v.value = {}", value)).size() == 1; },
                               std::chrono::seconds(30)));
    }
    plain.hasChecksum = true;
    logger->updateLoggerDefinition(plain);
    for (int reading = 0; reading < 12; ++reading) EXPECT_EQ(read("plain", "2_1_0").size(), 4u);
    EXPECT_EQ(log.count("data-logger: Read invalid checksum from db entry: 4 of 4 rows of \"2_1_0\" of logger "
                        "\"plain\""),
              LogRepeatLimiter::MAX_LINES)
        << log.dump();
}

// A scan an hour away does not cost what arrived before the stop: the stop
// takes in the batches still queued and scans once more before the stop rows.
TEST_F(DataLoggerServiceTest, ValuesPublishedBeforeTheStopAreStoredAheadOfTheStopRows) {
    auto slow = definition("slow", {{"2_1_0", 0}});
    slow.scanRate = 3'600'000;
    logger->setLoggerDefinitions({slow});
    ASSERT_FALSE(logger->getCurrentLoggerDefinitions().empty());
    write("2_1", 7.0);
    // The tag cache has published the write once it answers a read.
    broker->getTagCacheService()->readAll(std::nullopt);
    logger->stop();
    EXPECT_EQ(rows(), (std::vector<std::string>{"2_1_0|7.0|slow", "2_1_0|NULL|stop"}));
}

// An edit of a logger, even one that changes nothing, replaces its writer:
// the old one writes what arrived since its last scan first, the new one
// starts from the current values of its elements (an element it logs anew
// included), and a value already stored is not stored twice.
TEST_F(DataLoggerServiceTest, AnEditedLoggerKeepsWhatItsWriterHeldAndStartsFromTheCurrentValues) {
    auto slow = definition("slow", {{"2_1_0", 0}});
    slow.scanRate = 3'600'000;
    logger->setLoggerDefinitions({slow});
    ASSERT_FALSE(logger->getCurrentLoggerDefinitions().empty());
    write("2_1", 7.0);
    // The tag cache has published the write once it answers a read.
    broker->getTagCacheService()->readAll(std::nullopt);
    logger->updateLoggerDefinition(slow);
    EXPECT_TRUE(rowsBecome({"2_1_0|7.0|slow"})) << ::testing::PrintToString(rows());

    slow.tags.push_back({"1_3_0", 0});
    logger->updateLoggerDefinition(slow);
    logger->stop();
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"2_1_0|7.0|slow", "1_3_0|0|slow", "2_1_0|NULL|stop", "1_3_0|NULL|stop"}));
}

// A writer made anew (an element dropped and added back, a restart) is
// handed the current values, which its logger may have stored already with
// the same time: such a row is not stored a second time.
TEST_F(DataLoggerServiceTest, ARowStoredAlreadyIsNotStoredAgainByAWriterMadeAnew) {
    auto const both = definition("both", {{"2_1_0", 0}, {"1_3_0", 0}});
    logger->setLoggerDefinitions({both});
    ASSERT_TRUE(rowsBecome({"1_3_0|0|both", "2_1_0|0.0|both"})) << ::testing::PrintToString(rows());
    write("2_1", 7.0);
    ASSERT_TRUE(rowsBecome({"1_3_0|0|both", "2_1_0|0.0|both", "2_1_0|7.0|both"})) << ::testing::PrintToString(rows());

    logger->updateLoggerDefinition(definition("both", {{"2_1_0", 0}}));
    logger->updateLoggerDefinition(both);
    // A value written after the element came back is stored after the
    // element's first scan.
    write("2_1", 8.0);
    ASSERT_TRUE(rowsBecome({"1_3_0|0|both", "2_1_0|0.0|both", "2_1_0|7.0|both", "2_1_0|8.0|both"}))
        << ::testing::PrintToString(rows());

    logger->stop();
    logger->start({{"writeBufferTime", 3000}});
    ASSERT_TRUE(logger->started());
    logger->setLoggerDefinitions({both});
    write("2_1", 9.0);
    ASSERT_TRUE(eventually([&] { return rows("v.value = 9.0").size() == 1; }, std::chrono::seconds(30)));
    logger->stop();
    EXPECT_EQ(rows(), (std::vector<std::string>{"1_3_0|0|both", "2_1_0|0.0|both", "2_1_0|7.0|both", "2_1_0|8.0|both",
                                                "2_1_0|NULL|stop", "1_3_0|NULL|stop", "2_1_0|9.0|both",
                                                "2_1_0|NULL|stop", "1_3_0|NULL|stop"}));
}

// A logger removed writes what arrived since its last scan.
TEST_F(DataLoggerServiceTest, ARemovedLoggerWritesItsLastPeriodFirst) {
    auto slow = definition("slow", {{"2_1_0", 0}});
    slow.scanRate = 3'600'000;
    logger->setLoggerDefinitions({slow});
    ASSERT_FALSE(logger->getCurrentLoggerDefinitions().empty());
    write("2_1", 7.0);
    broker->getTagCacheService()->readAll(std::nullopt);
    logger->deleteLoggerDefinition("slow");
    EXPECT_TRUE(rowsBecome({"2_1_0|7.0|slow"})) << ::testing::PrintToString(rows());
}

// The switch's current value decides whether the edited logger writes: one
// switched on goes on logging, one switched off stays off.
TEST_F(DataLoggerServiceTest, AnEditedLoggerFollowsTheCurrentValueOfItsSwitch) {
    auto const manual = definition("manual", {{"2_1_0", 0}}, "1_2_0");
    logger->setLoggerDefinitions({manual});
    write("1_2", true);
    ASSERT_TRUE(rowsBecome({"2_1_0|0.0|manual"})) << ::testing::PrintToString(rows());
    logger->updateLoggerDefinition(manual);
    write("2_1", 5.0);
    EXPECT_TRUE(rowsBecome({"2_1_0|0.0|manual", "2_1_0|5.0|manual"})) << ::testing::PrintToString(rows());

    write("1_2", false);
    broker->getTagCacheService()->readAll(std::nullopt);
    logger->updateLoggerDefinition(manual);
    write("2_1", 6.0);
    broker->getTagCacheService()->readAll(std::nullopt);
    // A logger switched on beside it shows when 6.0 has reached the loggers.
    logger->addLoggerDefinition(definition("witness", {{"2_1_0", 0}}));
    ASSERT_TRUE(eventually([&] { return rows("v.value = 6.0").size() == 1; }, std::chrono::seconds(30)));
    logger->stop();
    EXPECT_EQ(rows("l.id = 'manual'"), (std::vector<std::string>{"2_1_0|0.0|manual", "2_1_0|5.0|manual"}));
}

TEST_F(DataLoggerServiceTest, ChangedDefinitionsArePersistedForTheNextStart) {
    logger->setLoggerDefinitions({definition("b", {{"2_1_0", 0}})});
    auto const added = logger->addLoggerDefinition(definition("ignored", {{"3_4_0", 0}}));
    EXPECT_EQ(added.id.size(), 36u);
    EXPECT_NE(added.id, "ignored");
    auto const file = projects() / "P" / "DataLoggerConfigRuntime.json";
    auto ids = [&] {
        std::vector<std::string> list;
        for (auto const& element : nlohmann::json::parse(OstrelIot::Testing::readTextFile(file))) {
            list.push_back(LoggerDefinitionConverter::fromJson(element).id);
        }
        return list;
    };
    std::vector<std::string> expected{added.id, "b"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids(), expected);

    auto changed = definition("b", {{"2_1_0", 5}});
    logger->updateLoggerDefinition(changed);
    logger->deleteLoggerDefinition(added.id);
    logger->updateLoggerDefinition(definition("unknown", {}));
    auto const current = logger->getCurrentLoggerDefinitions();
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0], changed);
    EXPECT_EQ(ids(), std::vector<std::string>(1, "b"));
    EXPECT_EQ(logger->currentConfig(), (ConfigurationMap{{"writeBufferTime", 3000}}));
}

// A logger that scans every 0 ms would spin the service's thread: from a
// project it is left out with a line naming it, from the tag editor refused.
TEST_F(DataLoggerServiceTest, DefinitionsPastTheBoundsAreLeftOutOrRefused) {
    OstrelIot::Testing::LogCapture log;
    auto spinning = definition("spinning", {{"2_1_0", 0}});
    spinning.scanRate = 0;
    auto forever = definition("forever", {{"2_1_0", 0}});
    forever.deleteInterval = 36'526;
    logger->setLoggerDefinitions({spinning, definition("kept", {{"2_1_0", 0}}), forever});
    // Left out, not dropped: the list still holds them, only "kept" logs.
    auto const current = logger->getCurrentLoggerDefinitions();
    ASSERT_EQ(current.size(), 3u);
    EXPECT_EQ(current[0].id, "forever");
    EXPECT_EQ(current[1].id, "kept");
    EXPECT_EQ(current[2].id, "spinning");
    EXPECT_TRUE(rowsBecome({"2_1_0|0.0|kept"})) << ::testing::PrintToString(rows());
    EXPECT_TRUE(log.contains(R"(data-logger: Logger "spinning" is left out: scan rate 0 ms is outside 10 ms to )"
                             "86400000 ms"))
        << log.dump();
    EXPECT_TRUE(log.contains(R"(data-logger: Logger "forever" is left out: delete interval of 36526 days is above )"
                             "36525 days (100 years)"))
        << log.dump();

    EXPECT_THROW(logger->addLoggerDefinition(spinning), std::exception);
    auto slow = current[1];
    slow.scanRate = 86'400'001;
    try {
        logger->updateLoggerDefinition(slow);
        ADD_FAILURE() << "a refused change returned as if made";
    } catch (std::invalid_argument const& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("refused: scan rate 86400001 ms"));
    }
    EXPECT_EQ(logger->getCurrentLoggerDefinitions(), current);
    EXPECT_TRUE(log.contains(R"(data-logger: Change of logger "kept" refused: scan rate 86400001 ms)")) << log.dump();
}

// A new logger added while another program holds the file's write lock is
// numbered and runs at once; its number reaches the file with its first
// rows, once the lock is gone.
TEST_F(DataLoggerServiceTest, ALoggerAddedWhileAnotherProgramHoldsTheFileRunsAndItsRowsFollowTheLock) {
    OstrelIot::Testing::LogCapture log;
    logger->setLoggerDefinitions({definition("kept", {{"2_1_0", 0}})});
    ASSERT_TRUE(rowsBecome({"2_1_0|0.0|kept"})) << ::testing::PrintToString(rows());
    std::string added;
    {
        // Waits for the logger's open group of rows, if any, to commit.
        SQLite::Database other(databaseFile().string(), SQLite::OPEN_READWRITE, 60'000);
        other.exec("BEGIN IMMEDIATE");
        ASSERT_NO_THROW(added = logger->addLoggerDefinition(definition("new", {{"1_3_0", 0}})).id);
        EXPECT_EQ(rows("v.id = '1_3_0'"), std::vector<std::string>{}) << "nothing reaches the file under the lock";
        other.exec("ROLLBACK");
    }
    EXPECT_TRUE(rowsBecome({"1_3_0|0|" + added}, "v.id = '1_3_0'")) << ::testing::PrintToString(rows());
    write("1_3", true);
    EXPECT_TRUE(rowsBecome({"1_3_0|0|" + added, "1_3_0|1|" + added}, "v.id = '1_3_0'"))
        << ::testing::PrintToString(rows());
    EXPECT_FALSE(log.contains("not in force")) << log.dump();
}

// A run that ended without its stop rows (killed: its mark in "loggerRun"
// says it did not stop) gets them from the next start's first list, while
// that start runs, whatever loggers run meanwhile. Here another program holds
// the file's write lock when the list comes, and the list's logger is gone
// (removed, or a list that comes again without it) before the lock is: no
// logger is left whose work could bring the rows about.
TEST_F(DataLoggerServiceTest, AKilledRunsStopRowsAreWrittenWhileTheNextStartRunsWhateverLoggersRun) {
    struct Case {
        char const* name;
        std::function<void()> dropLogger;
    };
    std::vector<Case> const cases{
        {"removed by the tag editor", [&] { logger->deleteLoggerDefinition("gone"); }},
        {"a list that comes again without it",
         [&] {
             logger->setLoggerDefinitions({});
             ASSERT_TRUE(eventually([&] { return logger->getCurrentLoggerDefinitions().empty(); }));
         }},
    };
    std::int64_t mark = 1'700'000'000'000;
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        logger->stop();
        mark += 1000;
        {
            SQLite::Database db(databaseFile().string(), SQLite::OPEN_READWRITE, 5000);
            db.exec(fmt::format("DELETE FROM loggerValues; UPDATE loggerRun SET aliveUntil = {}, stopped = 0", mark));
        }
        logger->start({{"writeBufferTime", 3000}});
        ASSERT_TRUE(logger->started());
        {
            SQLite::Database other(databaseFile().string(), SQLite::OPEN_READWRITE, 60'000);
            other.exec("BEGIN IMMEDIATE");
            logger->setLoggerDefinitions({definition("gone", {{"2_1_0", 0}, {"1_3_0", 0}})});
            ASSERT_EQ(logger->getCurrentLoggerDefinitions().size(), 1u);
            each.dropLogger();
            ASSERT_TRUE(logger->getCurrentLoggerDefinitions().empty());
            EXPECT_EQ(rows(), std::vector<std::string>{}) << "nothing reaches the file under the lock";
            other.exec("ROLLBACK");
        }
        // The stop rows at the mark, then the values the logger had taken
        // before it went.
        EXPECT_TRUE(rowsBecome({"2_1_0|NULL|stop", "1_3_0|NULL|stop", "1_3_0|0|gone", "2_1_0|0.0|gone"}))
            << ::testing::PrintToString(rows());
        SQLite::Database db(databaseFile().string(), SQLite::OPEN_READONLY, 5000);
        EXPECT_EQ(db.execAndGet("SELECT group_concat(dateTime) FROM loggerValues WHERE loggerId IS NULL").getString(),
                  fmt::format("{0},{0}", mark));
    }
}

// A new logger that the database cannot number (another program took the
// last number) is saved but not in force: the caller is told it failed, the
// list and the runtime file keep it as a logger left out, and a later change
// of it, with a number free again, makes it run.
TEST_F(DataLoggerServiceTest, ALoggerSavedButNotInForceIsAFailureForItsCaller) {
    OstrelIot::Testing::LogCapture log;
    logger->setLoggerDefinitions({definition("kept", {{"2_1_0", 0}})});
    ASSERT_TRUE(rowsBecome({"2_1_0|0.0|kept"})) << ::testing::PrintToString(rows());
    auto const other = [this](char const* sql) {
        SQLite::Database db(databaseFile().string(), SQLite::OPEN_READWRITE, 60'000);
        db.exec(sql);
    };
    other("INSERT INTO loggerIds(rowid, id) VALUES(4294967295, 'last')");
    EXPECT_THROW(logger->addLoggerDefinition(definition("new", {{"1_3_0", 0}})), std::runtime_error);
    EXPECT_TRUE(log.contains("data-logger: A change is saved but not in force")) << log.dump();
    auto const current = logger->getCurrentLoggerDefinitions();
    ASSERT_EQ(current.size(), 2u);
    auto added = current[0].id == "kept" ? current[1] : current[0];
    auto const file =
        nlohmann::json::parse(OstrelIot::Testing::readTextFile(projects() / "P" / "DataLoggerConfigRuntime.json"));
    EXPECT_EQ(file.size(), 2u) << file.dump();

    EXPECT_EQ(rows("l.id = '" + added.id + "'"), std::vector<std::string>{});

    // The change seeds its writer with the current value, as a new logger
    // is; a value written after it follows. (Written at once, it would race
    // the first scan: either rows of the seed and the value, or the value.)
    other("DELETE FROM loggerIds WHERE id = 'last'");
    logger->updateLoggerDefinition(added);
    ASSERT_TRUE(rowsBecome({"1_3_0|0|" + added.id}, "l.id = '" + added.id + "'")) << ::testing::PrintToString(rows());
    write("1_3", true);
    EXPECT_TRUE(rowsBecome({"1_3_0|0|" + added.id, "1_3_0|1|" + added.id}, "l.id = '" + added.id + "'"))
        << ::testing::PrintToString(rows());
}

// Every logged element costs memory at rest and rows at the stop: the
// loggers together log at most "maxLoggerElements" elements, an element of
// two loggers counting twice. From a project a logger past it is left out
// with a line naming the files and the bound, from the tag editor refused.
TEST_F(DataLoggerServiceTest, TheLoggersTogetherLogNoMoreElementsThanTheirBound) {
    EXPECT_EQ(logger->defaultConfig().at("maxLoggerElements").get<double>(), 200'000);
    OstrelIot::Testing::LogCapture log;
    logger->stop();
    logger->start({{"writeBufferTime", 3000}, {"maxLoggerElements", 3}});
    ASSERT_TRUE(logger->started());
    logger->setLoggerDefinitions({definition("a", {{"2_1_0", 0}, {"3_4_0", 0}}),
                                  definition("b", {{"2_1_0", 0}, {"1_3_0", 0}}), definition("c", {{"2_1_0", 0}})});
    // "b" is kept but not run.
    auto const current = logger->getCurrentLoggerDefinitions();
    ASSERT_EQ(current.size(), 3u);
    EXPECT_EQ(current[0].id, "a");
    EXPECT_EQ(current[1].id, "b");
    EXPECT_EQ(current[2].id, "c");
    EXPECT_TRUE(log.contains(R"(data-logger: Logger "b" is left out: the loggers before it in the project's logger )"
                             R"(definitions ("DataLoggerConfig.json", or "DataLoggerConfigRuntime.json" when it holds )"
                             R"(any) log 2 elements, and all loggers together at most 3 ("maxLoggerElements" of )"
                             R"("data-logger"); it stays in the logger definitions and runs from a start that )"
                             R"(admits it)"))
        << log.dump();

    struct Case {
        char const* what;
        std::function<void()> change;
    };
    auto wider = current[2];
    wider.tags.push_back({"1_3_0", 0});
    for (auto const& c : {Case{"a new logger",
                               [&] {
                                   logger->addLoggerDefinition(definition("d", {{"1_3_0", 0}}));
                               }},
                          Case{"a logger that grows", [&] { logger->updateLoggerDefinition(wider); }}}) {
        SCOPED_TRACE(c.what);
        try {
            c.change();
        } catch (std::invalid_argument const&) {
        }
        EXPECT_EQ(logger->getCurrentLoggerDefinitions(), current);
    }
    EXPECT_TRUE(log.contains(R"(data-logger: Change of logger "c" refused: the other loggers log 2 elements, and all )"
                             R"(loggers together at most 3 ("maxLoggerElements" of "data-logger"))"))
        << log.dump();
    // Within the bound once another logger shrinks.
    auto narrower = current[0];
    narrower.tags.pop_back();
    logger->updateLoggerDefinition(narrower);
    EXPECT_NO_THROW(logger->addLoggerDefinition(definition("d", {{"1_3_0", 0}})));
    EXPECT_EQ(logger->getCurrentLoggerDefinitions().size(), 4u);
}

// A logger costs memory and a scan timer however few elements it logs: at
// most DefinitionBounds::MAX_LOGGERS run, a project's past them are left out
// with a line, the tag editor's refused.
TEST_F(DataLoggerServiceTest, TheLoggersTogetherAreNoMoreThanTheirBound) {
    OstrelIot::Testing::LogCapture log;
    std::vector<LoggerDefinition> loggers;
    for (std::size_t i = 0; i <= DefinitionBounds::MAX_LOGGERS; ++i)
        loggers.push_back(definition(fmt::format("l{:05}", i), {}));
    logger->setLoggerDefinitions(loggers);
    EXPECT_EQ(logger->getCurrentLoggerDefinitions().size(), loggers.size());
    EXPECT_TRUE(log.contains(fmt::format(R"(data-logger: Logger "l04096" is left out: the loggers before it in the )"
                                         R"(project's logger definitions ("DataLoggerConfig.json", or )"
                                         R"("DataLoggerConfigRuntime.json" when it holds any) are 4096 loggers, and )"
                                         R"(all loggers together at most 4096)")))
        << log.dump();
    EXPECT_THROW(logger->addLoggerDefinition(definition("new", {})), std::invalid_argument);
    EXPECT_EQ(logger->getCurrentLoggerDefinitions().size(), loggers.size());
}

// A project's logger whose texts pass their bounds in bytes, one by one or
// with the loggers before it, is left out with a line naming the field and
// the bound; the others run.
TEST_F(DataLoggerServiceTest, AProjectsLoggerPastItsTextBoundsIsLeftOutAndTheOthersRun) {
    // The capture lives longer than the logger's thread: spdlog's sink list
    // is not guarded against a change while that thread logs.
    OstrelIot::Testing::LogCapture log;
    logger->stop();
    logger->start({{"writeBufferTime", 3000}});
    ASSERT_TRUE(logger->started());
    auto const element = [](char c) { return std::string(DefinitionBounds::MAX_ELEMENT_ID_BYTES, c); };
    auto charged = definition("charged", {{"2_1_0", 0}});
    charged.chargeNameTagId = std::string(8'000'000, 'c');
    // 16,000 ids of 267 bytes: two such loggers pass the 8 MiB of all ids.
    std::vector<LoggerTag> many(16'000, LoggerTag{element('m'), 0});
    logger->setLoggerDefinitions({definition("a", {{"2_1_0", 0}}), charged, definition("many1", many),
                                  definition("many2", many), definition("z", {{"3_4_0", 0}})});
    EXPECT_EQ(logger->getCurrentLoggerDefinitions().size(), 5u);
    EXPECT_TRUE(log.contains(R"(data-logger: Logger "charged" is left out: "chargeNameTagId" takes 8000000 bytes, )"
                             R"(at most 267)"))
        << log.dump();
    EXPECT_TRUE(log.contains(R"(data-logger: Logger "many2" is left out: its ids ("id", "tags", "manualTagId", )"
                             R"("chargeNameTagId") take 4272005 bytes, those of the loggers before it)"))
        << log.dump();
    EXPECT_FALSE(log.contains(R"(Logger "z" is left out)")) << log.dump();
    logger->stop();
}

// A logger the bound leaves out belongs to the project all the same: a
// change of another logger from the tag editor, which rewrites the runtime
// file that wins at every later start, keeps it there, after the loggers
// that run (the next start admits in the file's order, so they keep
// running), and a start with a bound that admits it runs it.
TEST_F(DataLoggerServiceTest, ALoggerLeftOutByTheBoundIsKeptAndRunsOnceTheBoundAdmitsIt) {
    OstrelIot::Testing::LogCapture log;
    logger->stop();
    logger->start({{"writeBufferTime", 3000}, {"maxLoggerElements", 2}});
    ASSERT_TRUE(logger->started());
    logger->setLoggerDefinitions({definition("z", {{"2_1_0", 0}}), definition("b", {{"1_3_0", 0}, {"3_4_0", 0}})});
    ASSERT_TRUE(rowsBecome({"2_1_0|0.0|z"})) << ::testing::PrintToString(rows());
    EXPECT_TRUE(log.contains(R"(data-logger: Logger "b" is left out)")) << log.dump();

    auto const file = projects() / "P" / "DataLoggerConfigRuntime.json";
    auto stored = [&] {
        std::vector<LoggerDefinition> list;
        for (auto const& element : nlohmann::json::parse(OstrelIot::Testing::readTextFile(file))) {
            list.push_back(LoggerDefinitionConverter::fromJson(element));
        }
        return list;
    };
    auto const added = logger->addLoggerDefinition(definition("c", {{"1_2_0", 0}}));
    auto changed = definition("z", {{"2_1_0", 5}});
    logger->updateLoggerDefinition(changed);
    logger->deleteLoggerDefinition(added.id);
    auto const kept = definition("b", {{"1_3_0", 0}, {"3_4_0", 0}});
    EXPECT_EQ(stored(), (std::vector<LoggerDefinition>{changed, kept}));
    EXPECT_EQ(logger->getCurrentLoggerDefinitions(), (std::vector<LoggerDefinition>{kept, changed}));
    // Left out is not logged: nothing of "b" in the database.
    write("1_3", true);
    write("2_1", 10.0);
    ASSERT_TRUE(rowsBecome({"2_1_0|0.0|z", "2_1_0|10.0|z"}, "l.id = 'z'")) << ::testing::PrintToString(rows());
    EXPECT_EQ(rows("l.id = 'b'"), std::vector<std::string>{});

    // The next start reads the runtime file, as the host does, with a bound
    // that takes both.
    logger->stop();
    logger->start({{"writeBufferTime", 3000}, {"maxLoggerElements", 3}});
    ASSERT_TRUE(logger->started());
    logger->setLoggerDefinitions(stored());
    EXPECT_TRUE(rowsBecome({"1_3_0|1|b", "3_4_0|''|b"}, "l.id = 'b'")) << ::testing::PrintToString(rows());
    EXPECT_EQ(logger->getCurrentLoggerDefinitions(), (std::vector<LoggerDefinition>{kept, changed}));
}

// Loggers that offer five times their bound of elements: those past it
// are left out, so the stop, which scans once more and writes a stop row
// per element, has at most the bound's rows of each to write, whatever the
// project asks. Every element has a value waiting for the last scan.
TEST_F(DataLoggerServiceTest, TheStopOfLoggersOfManyElementsWritesAtMostTheBoundOfRows) {
    OstrelIot::Testing::LogCapture log;
    constexpr std::uint32_t elementCount = 5'000;
    constexpr int loggerCount = 20;
    constexpr int bound = 20'000;
    logger->stop();
    logger->start({{"writeBufferTime", 3000}, {"maxLoggerElements", bound}});
    ASSERT_TRUE(logger->started());
    std::vector<LoggerTag> tags;
    for (std::uint32_t index = 0; index < elementCount; ++index) tags.push_back({"9_1_" + std::to_string(index), 0});
    std::vector<LoggerDefinition> list;
    for (int number = 0; number < loggerCount; ++number) {
        list.push_back(definition("big" + std::to_string(100 + number), tags));
        list.back().scanRate = 3'600'000;
    }
    logger->setLoggerDefinitions(list);
    // All are kept; only the first four run.
    EXPECT_EQ(logger->getCurrentLoggerDefinitions().size(), 20u);
    auto update = std::vector<TagUpdate>(1);
    update[0].id = "9_1";
    for (std::uint32_t index = 0; index < elementCount; ++index) {
        update[0].values.emplace_back(index, 1.0 * index, TimePoint{std::chrono::milliseconds{1000}}, TagState::OK);
    }
    broker->getTagUpdatedHandler()->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(std::move(update)));
    logger->stop();

    SQLite::Database db(databaseFile().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM loggerValues WHERE loggerId IS NULL").getInt(), static_cast<int>(elementCount))
        << "one stop row per element, however many of the loggers that run log it";
    EXPECT_EQ(
        db.execAndGet("SELECT COUNT(*) FROM loggerValues WHERE loggerId IS NOT NULL AND dateTime = 1000").getInt(),
        bound)
        << "the values that arrived before the stop";
    EXPECT_TRUE(log.contains(R"(data-logger: Logger "big104" is left out)")) << log.dump();
}

// Batches published faster than the logger's thread takes them (here back to
// back from one thread): however many merge on the way, every element ends
// with its newest value stored, ahead of the stop rows.
TEST_F(DataLoggerServiceTest, EveryElementOfABurstEndsWithItsNewestValueStored) {
    constexpr int tagCount = 500;
    constexpr int roundCount = 400;
    std::vector<LoggerTag> tags;
    for (int tag = 0; tag < tagCount; ++tag) tags.push_back({"9_" + std::to_string(tag) + "_0", 0});
    logger->setLoggerDefinitions({definition("burst", tags)});
    ASSERT_FALSE(logger->getCurrentLoggerDefinitions().empty());

    auto const publish = broker->getTagUpdatedHandler();
    for (int number = 1; number <= roundCount; ++number) {
        std::vector<TagUpdate> updates(tagCount);
        for (int tag = 0; tag < tagCount; ++tag) {
            updates[tag].id = "9_" + std::to_string(tag);
            updates[tag].values.emplace_back(0U, static_cast<double>(number),
                                             TimePoint{std::chrono::milliseconds{number}}, TagState::OK);
        }
        publish->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(std::move(updates)));
    }
    logger->stop();

    SQLite::Database db(databaseFile().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM loggerValues v WHERE loggerId IS NOT NULL AND dateTime = (SELECT "
                            "MAX(dateTime) FROM loggerValues w WHERE w.id = v.id AND w.loggerId IS NOT NULL) AND value "
                            "= " +
                            std::to_string(roundCount))
                  .getInt(),
              tagCount);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM loggerValues WHERE loggerId IS NULL").getInt(), tagCount)
        << "one stop row per element";
}

// A client may write long texts to a logged text tag as often as it likes:
// the logged values take at most about the bytes of the service's setting.
// The retention pass (the one at a start here) deletes the oldest rows; the
// newest text stays.
TEST_F(DataLoggerServiceTest, TheLoggedValuesKeepWithinTheDatabaseBytesOfTheSetting) {
    OstrelIot::Testing::LogCapture log;
    std::uint64_t const bound = 1024 * 1024;
    ConfigurationMap const configuration{{"writeBufferTime", 3000},
                                         {Service::MAX_DATABASE_BYTES_KEY, TagValue(static_cast<double>(bound))}};
    logger->stop();
    logger->start(configuration);
    ASSERT_TRUE(logger->started());
    logger->setLoggerDefinitions({definition("texts", {{"3_4_0", 0}})});
    auto const used = [this] {
        SQLite::Database db(databaseFile().string(), SQLite::OPEN_READONLY, 5000);
        return databaseBytes(db).used;
    };
    auto const text = [](int number) { return fmt::format("{:04}", number) + std::string(30'000, 'x'); };
    // Each text is logged before the next is written (a read commits the
    // logger's rows): 40 of them, 1.2 MB, pass the bound (the pass that
    // runs every 30 s may delete some of them already).
    int written = 0;
    for (; written < 40; ++written) {
        write("3_4", text(written));
        ASSERT_TRUE(eventually(
            [&] {
                auto const points = read("texts", "3_4_0");
                return !points.empty() && points.back().value == TagValue{text(written)};
            },
            std::chrono::seconds(30)));
    }

    logger->stop();
    logger->start(configuration);
    EXPECT_TRUE(eventually([&] { return used() <= bound - bound / 8; }, std::chrono::seconds(30))) << used();
    EXPECT_EQ(rows("v.id = '3_4_0' AND substr(value, 1, 4) = '0039'").size(), 1u) << "the newest text stays";
    // About 29 texts of 30 kB fit seven eighths of a MiB.
    EXPECT_GE(rows("v.id = '3_4_0' AND value IS NOT NULL").size(), 20u) << "no more went than the room takes";
    EXPECT_TRUE(rows("v.id = '3_4_0' AND substr(value, 1, 4) = '0000'").empty()) << "the oldest went";
    EXPECT_TRUE(log.waitFor("data-logger: Making room in the logged values (data-logger.db): its rows use"))
        << log.dump();
}

// Loggers of the same long texts hold one copy of them between their scans,
// however many they are, whether their scan is due (the texts wait for it)
// or past (only what tells a text published again is kept), and the
// removed ones hold nothing.
TEST_F(DataLoggerServiceTest, LoggersOfTheSameTextsHoldOneCopyOfThemAndNoneOnceRemoved) {
    if (!OstrelIot::Testing::HEAP_FIGURES) GTEST_SKIP() << "the allocator's figures say nothing here";
    using OstrelIot::Testing::heapInUse;
    constexpr std::uint32_t elementCount = 8;
    constexpr std::size_t textBytes = 768 * 1024;
    constexpr std::size_t allTexts = elementCount * textBytes;
    constexpr int loggerCount = 8;
    // Outside SQLite's own memory, whose page cache (16 MiB) fills with
    // the rows of the loggers that write them.
    auto const heap = [] {
        return heapInUse() - std::min<std::size_t>(heapInUse(), static_cast<std::size_t>(sqlite3_memory_used()));
    };
    auto const tags = defineTextArray(elementCount);
    auto const rowCount = [this] { return textArrayRows(); };
    struct Case {
        std::uint64_t scanRate;
        char const* what;
    };
    char fill = 'a';
    for (auto const& c : {Case{3'600'000, "the texts wait for the next scan"}, Case{20, "the texts are written"}}) {
        SCOPED_TRACE(c.what);
        writeTextArray(elementCount, std::string(textBytes, fill));
        ++fill;
        auto const rowsBefore = rowCount();
        auto const before = heap();
        std::vector<std::string> ids;
        for (int number = 0; number < loggerCount; ++number) {
            auto each = definition("texts" + std::to_string(number), tags);
            each.scanRate = c.scanRate;
            ids.push_back(logger->addLoggerDefinition(each).id);
        }
        if (c.scanRate == 20) {
            ASSERT_TRUE(eventually([&] { return rowCount() == rowsBefore + loggerCount * elementCount; },
                                   std::chrono::seconds(60)))
                << rowCount();
        }
        // Values still on their way (the tag cache's batches, a scan's rows)
        // hold copies for a moment.
        auto const grown = [&] { return heap() - std::min(heap(), before); };
        auto const comesWithin = [&](std::size_t bound) {
            return eventually([&] { return grown() <= bound; }, std::chrono::seconds(10));
        };
        EXPECT_TRUE(comesWithin(2 * allTexts)) << grown() << " bytes held; the texts take " << allTexts;
        std::cout << c.what << ": " << loggerCount << " loggers hold " << grown() << " bytes of the heap, ";
        for (auto const& id : ids) logger->deleteLoggerDefinition(id);
        EXPECT_TRUE(comesWithin(allTexts / 4)) << grown() << " bytes held once removed; the texts take " << allTexts;
        std::cout << grown() << " once removed; the texts take " << allTexts << "\n";
    }
}

// Several loggers of the same long texts, made at once so that their first
// scans fall into one group of rows, hold those texts about once: the rows
// share the value their loggers got, and the values read for the new
// loggers are the ones they log. Only while a logger is added does a second
// copy exist (the read beside the values still waiting); neither grows with
// the number of loggers. Measured on the heap outside SQLite's own memory,
// whose page cache fills with the rows, from another thread throughout.
TEST_F(DataLoggerServiceTest, SeveralLoggersOfTheSameTextsGrowTheHeapNoMoreThanOne) {
    if (!OstrelIot::Testing::HEAP_FIGURES) GTEST_SKIP() << "the allocator's figures say nothing here";
    using OstrelIot::Testing::heapInUse;
    constexpr std::uint32_t elementCount = 16;
    constexpr std::size_t textBytes = 512 * 1024;
    constexpr std::size_t allTexts = elementCount * textBytes;
    auto const tags = defineTextArray(elementCount);
    auto const rowCount = [this] { return textArrayRows(); };
    // Each figure read once, SQLite's on both sides of the heap's: other
    // threads allocate meanwhile.
    auto const heap = [] {
        auto const sqliteBefore = sqlite3_memory_used();
        auto const all = heapInUse();
        auto const sqlite = static_cast<std::size_t>(std::max(sqliteBefore, sqlite3_memory_used()));
        return all - std::min(all, sqlite);
    };
    char fill = 'a';
    for (int const loggerCount : {1, 8}) {
        SCOPED_TRACE(fmt::format("{} loggers", loggerCount));
        writeTextArray(elementCount, std::string(textBytes, fill));
        ++fill;
        auto const rowsBefore = rowCount();
        OstrelIot::Testing::PeakSampler heapAbove(std::chrono::microseconds(200), heap);
        std::vector<std::string> ids;
        for (int number = 0; number < loggerCount; ++number) {
            auto each = definition(fmt::format("texts{}-{}", loggerCount, number), tags);
            each.scanRate = 1000;
            ids.push_back(logger->addLoggerDefinition(each).id);
        }
        bool const written =
            eventually([&] { return rowCount() == rowsBefore + loggerCount * elementCount; }, std::chrono::seconds(60));
        auto const peak = heapAbove.stop();
        ASSERT_TRUE(written) << rowCount();
        EXPECT_LE(peak, 5 * allTexts / 2) << "the texts take " << allTexts;
        std::cout << loggerCount << " loggers: the heap grew by " << peak << " bytes at most; the texts take "
                  << allTexts << "\n";
        for (auto const& id : ids) logger->deleteLoggerDefinition(id);
    }
}

// Texts published into fast loggers faster than their database takes them:
// the batches waiting for the logger's loop and the rows of its open group
// count against one bound (HeldValueBytes), so that what the logger holds
// of them beside SQLite's own memory stays about that bound however fast
// they come. With a bound each (16 MiB the batches, 32 MiB the group) the
// two together held up to 48 MiB. What merges under the flood is an
// element's older values; its newest reaches the file. The texts come at
// the pace the tag cache takes them.
TEST_F(DataLoggerServiceTest, TextsFloodingFastLoggersKeepTheWaitingBatchesAndTheGroupWithinOneBound) {
    if (!OstrelIot::Testing::HEAP_FIGURES) GTEST_SKIP() << "the allocator's figures say nothing here";
    using OstrelIot::Testing::heapInUse;
    constexpr std::uint32_t elementCount = 4;
    constexpr std::size_t textBytes = 256 * 1024;
    constexpr int loggerCount = 2;
    // Texts of two groups at the former bound of the group alone.
    constexpr std::int64_t storedTexts = 2 * 32 * 1024 * 1024 / textBytes;
    auto const tags = defineTextArray(elementCount);
    std::vector<std::string> ids;
    for (int number = 0; number < loggerCount; ++number) {
        auto each = definition("flood" + std::to_string(number), tags);
        each.scanRate = 10;
        ids.push_back(logger->addLoggerDefinition(each).id);
    }
    auto const rowsBefore = textArrayRows();
    auto const heap = [] {
        auto const sqliteBefore = sqlite3_memory_used();
        auto const all = heapInUse();
        auto const sqlite = static_cast<std::size_t>(std::max(sqliteBefore, sqlite3_memory_used()));
        return all - std::min(all, sqlite);
    };
    OstrelIot::Testing::PeakSampler sampler(std::chrono::microseconds(200), heap);
    auto const text = [&](int round, std::uint32_t element) {
        return fmt::format("{:06}-{}-", round, element) + std::string(textBytes - 9, 'x');
    };
    auto const publish = broker->getTagUpdatedHandler();
    auto const cacheRead = [this] { broker->getTagCacheService()->readElements(std::nullopt, {{"2_1", 0, 1}}); };
    int round = 0;
    // One round of every element at a time, each a new text, until the
    // file holds the texts of two such groups.
    for (; round < 100'000 && textArrayRows() - rowsBefore < storedTexts * loggerCount; ++round) {
        std::vector<TagUpdate> updates(1);
        updates[0].id = "3_9";
        for (std::uint32_t element = 0; element < elementCount; ++element) {
            updates[0].values.emplace_back(element, text(round, element),
                                           TimePoint{std::chrono::milliseconds{round + 1}}, TagState::OK);
        }
        publish->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(std::move(updates)));
        // The tag cache takes the batches too: a read it answers comes after
        // this one, so that what it holds of them is not counted here.
        cacheRead();
    }
    auto const last = round - 1;
    auto const newestStored = [&] {
        SQLite::Database db(databaseFile().string(), SQLite::OPEN_READONLY, 5000);
        return db
            .execAndGet(fmt::format("SELECT COUNT(*) FROM loggerValues WHERE id LIKE '3_9_%' AND substr(value, 1, 6) "
                                    "= '{:06}' AND loggerId IS NOT NULL",
                                    last))
            .getInt64();
    };
    bool const newest =
        eventually([&] { return newestStored() == elementCount * loggerCount; }, std::chrono::seconds(60));
    auto const peak = sampler.stop();
    ASSERT_GE(textArrayRows() - rowsBefore, storedTexts * loggerCount) << round << " rounds published";
    EXPECT_TRUE(newest) << newestStored() << " rows of the newest texts";
    // Beside the bound: a batch being published and one being merged, a
    // scan's rows and the values waiting for the next scan, a text of every
    // element each (20-21 MB measured; with a bound each, 52-54 MB).
    EXPECT_LE(peak, 2 * HeldValueBytes::BOUND)
        << "after " << round << " rounds of " << elementCount << " texts of " << textBytes << " bytes";
    std::cout << round << " rounds: the heap grew by " << peak << " bytes at most\n";
    for (auto const& id : ids) logger->deleteLoggerDefinition(id);
}

// Texts that come faster than the pass every 30 s could delete them: the
// rows make room as they come, once per group, and the write-ahead log
// starts over once it grows past its share, so that the file and its log
// together never take much more than the setting. What may pass it: the
// log below its restart and the group in the log and in the file before
// its room is made.
TEST_F(DataLoggerServiceTest, TheFileAndItsLogKeepWithinTheBoundWhileTextsComeFasterThanThePass) {
    constexpr int elementCount = 16;
    constexpr int roundCount = 96;
    std::uint64_t const bound = 8 * 1024 * 1024;
    std::uint64_t const textBytes = 64 * 1024;
    std::uint64_t const groupBytes = elementCount * textBytes;
    ConfigurationMap const configuration{{Service::MAX_DATABASE_BYTES_KEY, TagValue(static_cast<double>(bound))}};
    logger->stop();
    logger->start(configuration);
    ASSERT_TRUE(logger->started());
    std::vector<LoggerTag> tags;
    for (int element = 0; element < elementCount; ++element) tags.push_back({fmt::format("8_{}_0", element), 0});
    auto texts = definition("texts", tags);
    texts.scanRate = 10;
    logger->setLoggerDefinitions({texts});
    ASSERT_FALSE(logger->getCurrentLoggerDefinitions().empty());

    auto const onDisk = [this] {
        std::error_code error;
        auto const log = std::filesystem::file_size(databaseFile().string() + "-wal", error);
        return std::filesystem::file_size(databaseFile()) + (error ? 0 : log);
    };
    auto const text = [&](int round) { return fmt::format("{:04}", round) + std::string(textBytes - 4, 'x'); };
    auto const publish = broker->getTagUpdatedHandler();
    std::uint64_t most = 0;
    for (int round = 0; round < roundCount; ++round) {
        std::vector<TagUpdate> updates(elementCount);
        for (int element = 0; element < elementCount; ++element) {
            updates[element].id = fmt::format("8_{}", element);
            updates[element].values.emplace_back(0U, text(round), TimePoint{std::chrono::milliseconds{round + 1}},
                                                 TagState::OK);
        }
        publish->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(std::move(updates)));
        // A read commits the logger's rows: one group per round, ten times
        // the bound in all.
        ASSERT_TRUE(eventually(
            [&] {
                auto const points = read("texts", fmt::format("8_{}_0", elementCount - 1));
                return !points.empty() && points.back().value == TagValue{text(round)};
            },
            std::chrono::seconds(30)))
            << round;
        most = std::max(most, onDisk());
    }
    // The log starts over past a sixteenth of the bound, or SQLite's own
    // checkpoint size of 1000 pages for a bound as small as this one.
    std::uint64_t const logBytes = 1000 * 4096;
    EXPECT_LE(most, bound + logBytes + 2 * groupBytes) << "the file and its log at their largest";
    logger->stop();
    EXPECT_LE(onDisk(), bound + logBytes + 2 * groupBytes);
    EXPECT_EQ(
        rows(fmt::format("v.id = '8_{}_0' AND substr(value, 1, 4) = '{:04}'", elementCount - 1, roundCount - 1)).size(),
        1u)
        << "the newest text stays";
    EXPECT_GE(rows("value IS NOT NULL").size(), bound / 2 / textBytes) << "no more went than the room takes";
}

}  // namespace
}  // namespace OstrelIot::DataLogger
