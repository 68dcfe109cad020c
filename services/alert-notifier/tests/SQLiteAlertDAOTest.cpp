#include "AlertDatabaseFixture.hpp"
#include "SQLiteAlertDAO.hpp"

#include "ostrel/core/NoProjectException.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/FileSyncs.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::AlertNotifier;
using namespace OstrelIot::AlertNotifier::Testing;
using namespace std::chrono_literals;
using OstrelIot::Testing::TempDirectory;

namespace {

TimePoint const T0{1'700'000'000'000ms};

AlertDefinition definition(std::uint64_t number, std::string runtimeId, std::map<std::uint32_t, std::string> texts,
                           AlertType type = AlertType::Alert) {
    AlertDefinition d;
    d.number = number;
    d.runtimeId = std::move(runtimeId);
    d.texts = std::move(texts);
    d.messageType = type;
    d.groups = {"g1-" + std::to_string(number), "g2", "", "g4"};
    return d;
}

class AlertDatabase : public ::testing::Test {
protected:
    std::filesystem::path file() const { return folder / "alert-logger.db"; }

    std::unique_ptr<SQLiteAlertDAO> open() {
        return std::make_unique<SQLiteAlertDAO>(std::make_unique<FolderPathProvider>(folder.path()),
                                                [this] { return now; });
    }

    // A row-level view of the file, beside the object under test.
    std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::optional<std::int64_t>>> definitionRows() {
        SQLite::Database db(file().string());
        SQLite::Statement q(db,
                            "SELECT definitionNumber, versionId, validFrom, validTo FROM definitionData ORDER BY id");
        std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::optional<std::int64_t>>> rows;
        while (q.executeStep()) {
            std::optional<std::int64_t> to;
            if (!q.getColumn(3).isNull()) to = q.getColumn(3).getInt64();
            rows.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt64(), to);
        }
        return rows;
    }

    std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::int64_t, std::optional<std::int64_t>>>
    textRows() {
        SQLite::Database db(file().string());
        SQLite::Statement q(db,
                            "SELECT definitionNumber, language, alertText, validFrom, validTo FROM texts ORDER BY id");
        std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::int64_t, std::optional<std::int64_t>>>
            rows;
        while (q.executeStep()) {
            std::optional<std::int64_t> to;
            if (!q.getColumn(4).isNull()) to = q.getColumn(4).getInt64();
            rows.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getString(),
                              q.getColumn(3).getInt64(), to);
        }
        return rows;
    }

    std::int64_t count(std::string const& table) {
        SQLite::Database db(file().string());
        return db.execAndGet("SELECT count(*) FROM " + table).getInt64();
    }

    static std::int64_t ms(TimePoint t) { return t.time_since_epoch().count(); }

    TempDirectory folder;
    TimePoint now = T0;
};

}  // namespace

// The file holds exactly the four tables and the five indexes; a second open
// and the WAL mode change nothing in it.
TEST_F(AlertDatabase, SchemaOfAFreshFile) {
    OstrelIot::Testing::LogCapture log;
    open().reset();
    EXPECT_TRUE(log.containsExactly("alert-notifier: initialized database connection"));
    auto const expected = std::string(
        "CREATE TABLE notifications(id INTEGER PRIMARY KEY, definitionNumber INTEGER, creationTime DATETIME, "
        "acknowledgeTime DATETIME, goneTime DATETIME, comment TEXT);\n"
        "CREATE INDEX notifications_creationTime_idx ON notifications(creationTime);\n"
        "CREATE INDEX notifications_open_idx ON notifications(definitionNumber) WHERE goneTime IS NULL;\n"
        "CREATE TABLE texts(id INTEGER PRIMARY KEY, definitionNumber INTEGER, language INTEGER, alertText TEXT, "
        "validFrom DATETIME, validTo DATETIME);\n"
        "CREATE INDEX texts_definitionNumber_idx ON texts(definitionNumber);\n"
        "CREATE TABLE dynamicTexts(id INTEGER PRIMARY KEY, alertId INTEGER, key TEXT, value, isBool INTEGER);\n"
        "CREATE INDEX dynamicTexts_alertId_idx ON dynamicTexts(alertId);\n"
        "CREATE TABLE definitionData(id INTEGER PRIMARY KEY, definitionNumber INTEGER, alertType INTEGER, group1 "
        "TEXT, group2 TEXT, group3 TEXT, group4 TEXT, versionId TEXT, validFrom DATETIME, validTo DATETIME);\n"
        "CREATE INDEX definitionData_definitionNumber_idx ON definitionData(definitionNumber);\n");
    auto const schema = [&] {
        auto const result =
            OstrelIot::Testing::runCommand("sqlite3 " + OstrelIot::Testing::shellQuote(file().string()) + " .schema");
        EXPECT_EQ(result.exitCode, 0) << "the sqlite3 program is needed (scripts/setup.sh installs it)";
        return result.output;
    };
    EXPECT_EQ(schema(), expected);
    {
        auto dao = open();
        dao->createAlert(1, T0, {});
    }
    open().reset();
    EXPECT_EQ(schema(), expected);
    EXPECT_EQ(count("notifications"), 1);
    SQLite::Database db(file().string());
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST_F(AlertDatabase, OpenFailures) {
    // No project: its own exception, unchanged.
    EXPECT_THROW(SQLiteAlertDAO(std::make_unique<FolderPathProvider>(folder.path(), false)), NoProjectException);
    // A folder where the file should be.
    std::filesystem::create_directory(file());
    try {
        SQLiteAlertDAO dao(std::make_unique<FolderPathProvider>(folder.path()));
        FAIL() << "opened a folder as database";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Couldn't create or open database " + file().string() + ". ", 0), 0u)
            << error.what();
    }
}

TEST_F(AlertDatabase, VersionsDefinitionsAndTexts) {
    auto dao = open();
    std::vector<AlertDefinition> definitions{definition(1, "r1", {{0, "Oil low"}, {1031, "Öl niedrig"}}),
                                             definition(2, "r2", {{0, "Door open"}})};
    dao->updateAlertDefinitions(definitions);
    using D = std::tuple<std::int64_t, std::string, std::int64_t, std::optional<std::int64_t>>;
    using X = std::tuple<std::int64_t, std::int64_t, std::string, std::int64_t, std::optional<std::int64_t>>;
    auto const t0 = ms(T0);
    EXPECT_EQ(definitionRows(), (std::vector<D>{{1, "r1", t0, {}}, {2, "r2", t0, {}}}));
    EXPECT_EQ(
        textRows(),
        (std::vector<X>{{1, 0, "Oil low", t0, {}}, {1, 1031, "Öl niedrig", t0, {}}, {2, 0, "Door open", t0, {}}}));

    // The same definitions again write nothing, even with changed groups or type under the same version id.
    now = T0 + 1s;
    definitions[1].groups[0] = "other";
    definitions[1].messageType = AlertType::Warning;
    dao->updateAlertDefinitions(definitions);
    EXPECT_EQ(definitionRows().size(), 2u);
    EXPECT_EQ(textRows().size(), 3u);

    // A new runtime id closes the version and opens the next at the same millisecond; one changed
    // language does the same for that text alone.
    now = T0 + 2s;
    auto const t2 = ms(now);
    definitions[0].runtimeId = "r1b";
    definitions[0].texts[1031] = "Öl zu niedrig";
    dao->updateAlertDefinitions(definitions);
    EXPECT_EQ(definitionRows(), (std::vector<D>{{1, "r1", t0, t2}, {2, "r2", t0, {}}, {1, "r1b", t2, {}}}));
    EXPECT_EQ(textRows(), (std::vector<X>{{1, 0, "Oil low", t0, {}},
                                          {1, 1031, "Öl niedrig", t0, t2},
                                          {2, 0, "Door open", t0, {}},
                                          {1, 1031, "Öl zu niedrig", t2, {}}}));

    // A definition that leaves the list is closed, its texts stay open; when it comes back a new
    // version opens and its unchanged text is not written again.
    now = T0 + 3s;
    dao->updateAlertDefinitions({definitions[0]});
    EXPECT_EQ(std::get<3>(definitionRows()[1]), ms(now));
    EXPECT_EQ(std::get<4>(textRows()[2]), std::nullopt);
    now = T0 + 4s;
    dao->updateAlertDefinitions(definitions);
    EXPECT_EQ(definitionRows().back(), (D{2, "r2", ms(now), {}}));
    EXPECT_EQ(textRows().size(), 4u);

    // An empty list closes every open version.
    now = T0 + 5s;
    dao->updateAlertDefinitions({});
    for (auto const& row : definitionRows()) EXPECT_TRUE(std::get<3>(row).has_value());

    // A version that starts after now (the clock went back) is not seen: a second one opens beside it.
    now = T0 + 6s;
    dao->updateAlertDefinitions({definitions[0]});
    now = T0 + 5500ms;
    dao->updateAlertDefinitions({definitions[0]});
    auto const rows = definitionRows();
    EXPECT_EQ(
        std::count_if(rows.begin(), rows.end(), [](D const& r) { return std::get<0>(r) == 1 && !std::get<3>(r); }), 2);
}

// An alert shows the definition data and texts valid at its creation time.
TEST_F(AlertDatabase, AlertsReadBackWithTheirVersion) {
    auto dao = open();
    EXPECT_TRUE(dao->getAll().empty());
    dao->updateAlertDefinitions({definition(1, "v1", {{0, "old {1}"}}, AlertType::Warning)});
    now = T0 + 10s;
    auto updated = definition(1, "v2", {{0, "new {1}"}}, AlertType::Alert);
    updated.groups = {"a", "b", "c", "d"};
    dao->updateAlertDefinitions({updated});

    auto const before = dao->createAlert(1, T0 + 10s - 1ms, {});
    auto const at = dao->createAlert(1, T0 + 10s, {});
    auto const unknown = dao->createAlert(99, T0 + 10s, {});  // no definition data: not readable
    now = T0 + 20s;
    dao->updateAlertDefinitions({definition(1, "v3", {{0, "newest"}})});

    auto const all = dao->getAll();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first.id, at);  // newest first
    EXPECT_EQ(all[0].first.versionId, "v2");
    EXPECT_EQ(all[0].first.texts, (std::map<std::uint32_t, std::string>{{0, "new {1}"}}));
    EXPECT_EQ(all[0].first.alertType, AlertType::Alert);
    EXPECT_EQ(std::tie(all[0].first.group1, all[0].first.group2, all[0].first.group3, all[0].first.group4),
              std::make_tuple("a", "b", "c", "d"));
    EXPECT_EQ(all[1].first.id, before);
    EXPECT_EQ(all[1].first.versionId, "v1");
    EXPECT_EQ(all[1].first.texts, (std::map<std::uint32_t, std::string>{{0, "old {1}"}}));
    EXPECT_EQ(all[1].first.alertType, AlertType::Warning);
    EXPECT_EQ(all[1].first.creationTime, T0 + 10s - 1ms);
    EXPECT_EQ(all[1].first.state, AlertState::Active);
    EXPECT_FALSE(all[1].first.acknowledgeTime);
    // Both versions closed, and with them the alerts ended: when each closed.
    EXPECT_EQ(all[1].first.goneTime, T0 + 10s);
    EXPECT_EQ(all[0].first.goneTime, T0 + 20s);
    EXPECT_EQ(all[1].first.comment, "");
    EXPECT_FALSE(dao->getAlertById(unknown));

    // Data without texts: one empty text in language 0.
    dao->updateAlertDefinitions({definition(1, "v3", {{0, "newest"}}), definition(5, "x", {})});
    auto const textless = dao->createAlert(5, T0 + 30s, {});
    EXPECT_EQ(dao->getAlertById(textless)->first.texts, (std::map<std::uint32_t, std::string>{{0, ""}}));
}

TEST_F(AlertDatabase, DynamicTextsKeepTheirKind) {
    auto dao = open();
    dao->updateAlertDefinitions({definition(1, "v1", {{0, "t"}, {1031, "d"}})});
    DynamicTexts const values{{"text", "true"}, {"one", "1"},   {"flag", true},       {"off", false},
                              {"number", 2.5},  {"whole", 7.0}, {"empty", TagValue{}}};
    auto const id = dao->createAlert(1, T0, values);
    auto const entry = dao->getAlertById(id);
    ASSERT_TRUE(entry);
    // A value the tag did not have reads back as none, so that the text
    // shows the empty text it showed when the alert was raised.
    DynamicTexts const expected = values;
    EXPECT_EQ(entry->second, expected);
    EXPECT_FALSE(entry->second.at("empty").hasValue);
    EXPECT_TRUE(entry->second.at("text").isText());
    EXPECT_TRUE(entry->second.at("flag").isBool());
    EXPECT_TRUE(entry->second.at("whole").isNumber());
    EXPECT_EQ(entry->first.texts.size(), 2u);

    // The same definition and creation time again: the first alert, untouched.
    EXPECT_EQ(dao->createAlert(1, T0, {{"text", "other"}}), id);
    EXPECT_EQ(count("notifications"), 1);
    EXPECT_EQ(dao->getAlertById(id)->second, expected);

    // A key or text with quotes is data, not SQL.
    auto const quoted = dao->createAlert(1, T0 + 1ms, {{"k'); DROP TABLE texts;--", "it's"}});
    EXPECT_EQ(dao->getAlertById(quoted)->second.at("k'); DROP TABLE texts;--"), TagValue("it's"));
}

TEST_F(AlertDatabase, AcknowledgeCommentAndGone) {
    auto dao = open();
    dao->updateAlertDefinitions({definition(1, "v1", {{0, "t"}}), definition(2, "v1", {{0, "u"}})});
    auto const a = dao->createAlert(1, T0, {});
    auto const b = dao->createAlert(2, T0 + 1s, {});
    auto const c = dao->createAlert(1, T0 + 2s, {});
    auto const instance = [](std::uint64_t definitionNumber, std::uint64_t id) {
        return AlertRequest{static_cast<std::uint32_t>(definitionNumber), static_cast<std::uint32_t>(id)};
    };

    auto acknowledged = dao->acknowledgeAlerts({instance(1, c), instance(1, a), instance(1, 999)}, T0 + 5s, {});
    ASSERT_EQ(acknowledged.size(), 2u);
    EXPECT_EQ(acknowledged[0].first.id, c);  // request order
    EXPECT_EQ(acknowledged[1].first.id, a);
    EXPECT_EQ(acknowledged[1].first.acknowledgeTime, T0 + 5s);
    // Already acknowledged: first time kept, left out of the result.
    EXPECT_TRUE(dao->acknowledgeAlerts({instance(1, a)}, T0 + 6s, {}).empty());
    EXPECT_EQ(dao->getAlertById(a)->first.acknowledgeTime, T0 + 5s);

    // A comment acknowledges what is not acknowledged yet; a second replaces
    // the first, unless the definition's comments are kept.
    auto commented = dao->comment({instance(2, b), instance(1, a), instance(1, 999)}, "checked 'valve'", T0 + 7s, {}, {});
    ASSERT_EQ(commented.size(), 2u);
    EXPECT_EQ(commented[0].first.id, b);
    EXPECT_EQ(commented[0].first.comment, "checked 'valve'");
    EXPECT_EQ(commented[0].first.acknowledgeTime, T0 + 7s);
    EXPECT_EQ(commented[1].first.acknowledgeTime, T0 + 5s);
    EXPECT_TRUE(dao->comment({instance(2, b)}, "replaced", T0 + 8s, {2}, {}).empty());
    EXPECT_EQ(dao->getAlertById(b)->first.comment, "checked 'valve'");
    commented = dao->comment({instance(2, b)}, "replaced", T0 + 8s, {1}, {});
    ASSERT_EQ(commented.size(), 1u);
    EXPECT_EQ(commented[0].first.comment, "replaced");
    EXPECT_EQ(commented[0].first.acknowledgeTime, T0 + 7s);

    auto gone = dao->setGoneTime(c, T0 + 9s);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->first.goneTime, T0 + 9s);
    EXPECT_FALSE(dao->setGoneTime(c, T0 + 10s));
    EXPECT_FALSE(dao->setGoneTime(999, T0 + 10s));

    auto const all = dao->getAll();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].first.id, c);
    EXPECT_EQ(all[0].first.goneTime, T0 + 9s);
    EXPECT_EQ(all[0].first.acknowledgeTime, T0 + 5s);
    EXPECT_EQ(all[1].first.comment, "replaced");
    EXPECT_EQ(all[2].first.acknowledgeTime, T0 + 5s);
    EXPECT_FALSE(all[2].first.goneTime);
}

// Retention deletes the gone alerts before the cut-off, except those the
// caller keeps (they wait for the operator); an alert whose trigger has not
// gone stays whatever the caller keeps.
TEST_F(AlertDatabase, RetentionKeepsCurrentAndOpenAlertsAndTheCutoff) {
    auto dao = open();
    now = T0 - 1h;
    dao->updateAlertDefinitions({definition(1, "v1", {{0, "t"}})});
    auto const old1 = dao->createAlert(1, T0 - 10s, {{"k", 1.0}});
    auto const old2 = dao->createAlert(1, T0 - 5s, {{"k", 2.0}});
    auto const current = dao->createAlert(1, T0 - 20s, {{"k", 3.0}});
    auto const atCutoff = dao->createAlert(1, T0, {{"k", 4.0}});
    auto const young = dao->createAlert(1, T0 + 1s, {{"k", 5.0}});
    auto const open = dao->createAlert(1, T0 - 30s, {{"k", 6.0}});
    for (auto const id : {old1, old2, current, atCutoff, young}) ASSERT_TRUE(dao->markGone(id, T0 + 1s));
    now = T0 + 2s;

    auto deleted = dao->deleteAllOlderThen(T0, {current});
    EXPECT_EQ(std::set<std::uint64_t>(deleted.begin(), deleted.end()), (std::set<std::uint64_t>{old1, old2}));
    std::set<std::uint64_t> remaining;
    for (auto const& entry : dao->getAll()) remaining.insert(entry.first.id);
    EXPECT_EQ(remaining, (std::set<std::uint64_t>{current, atCutoff, young, open}));
    EXPECT_EQ(count("dynamicTexts"), 4);  // the deleted alerts' values went with them
    EXPECT_TRUE(dao->deleteAllOlderThen(T0, {current}).empty());

    // A cut-off in the future deletes only what lies before now.
    now = T0 + 500ms;
    deleted = dao->deleteAllOlderThen(T0 + 1h, {});
    EXPECT_EQ(std::set<std::uint64_t>(deleted.begin(), deleted.end()), (std::set<std::uint64_t>{current, atCutoff}));
    EXPECT_EQ(dao->getAll().size(), 2u);

    // Once gone, the open one goes too.
    ASSERT_TRUE(dao->setGoneTime(open, T0 + 400ms));
    EXPECT_EQ(dao->deleteAllOlderThen(T0, {}), std::vector<std::uint64_t>{open});
}

// No change of the log is synced on the caller's thread (the notifier's
// loop), whether it is answered to someone (an operator's acknowledgement,
// comment or reset) or not (a definition update, the alerts a tag batch
// raises and ends, the deletion of old alerts): the checkpointer's thread
// syncs the log behind every commit, and an answer given through
// whenSynced comes once that sync has ended, so that a power cut right
// after the answer keeps what it answered.
TEST_F(AlertDatabase, NoChangeIsSyncedOnTheCallersThreadAndAnAnswerWaitsForTheSyncBehindIt) {
    OstrelIot::Testing::FileSyncs syncs;
    auto dao = open();
    now = T0 - 1h;
    dao->updateAlertDefinitions({definition(1, "v1", {{0, "t"}})});
    auto const old = dao->createAlert(1, T0 - 10s, {{"k", 1.0}});
    ASSERT_TRUE(dao->markGone(old, T0 - 9s));
    std::uint64_t raised = 0;
    std::uint64_t batched = 0;
    auto const key = [&] { return AlertRequest{1, static_cast<std::uint32_t>(raised)}; };
    struct Case {
        char const* change;
        std::function<void()> make;
    };
    std::vector<Case> const cases{
        {"definition update",
         [&] {
             dao->updateAlertDefinitions({definition(1, "v2", {{0, "u"}})});
         }},
        {"raised alert",
         [&] {
             raised = dao->createAlert(1, T0 + 1s, {{"k", 2.0}});
         }},
        {"tag batch raising an alert",
         [&] {
             dao->beginBatch();
             batched = dao->createAlert(1, T0 + 1500ms, {{"k", 3.0}});
             dao->endBatch();
         }},
        {"acknowledgement", [&] { dao->acknowledgeAlerts({key()}, T0 + 2s, {}); }},
        {"tag batch ending an alert",
         [&] {
             dao->beginBatch();
             EXPECT_TRUE(dao->setGoneTime(batched, T0 + 2500ms));
             dao->endBatch();
         }},
        {"comment", [&] { dao->comment({key()}, "checked", T0 + 3s, {}, {}); }},
        {"retention",
         [&] {
             now = T0 + 10s;
             EXPECT_EQ(dao->deleteAllOlderThen(T0, {}), std::vector<std::uint64_t>{old});
         }},
        {"end", [&] { EXPECT_TRUE(dao->setGoneTime(raised, T0 + 4s)); }},
    };
    std::string const wal = "alert-logger.db-wal";
    for (auto const& c : cases) {
        auto const before = syncs.onThisThread(wal);
        auto const beforeAll = syncs.of(wal);
        c.make();
        EXPECT_EQ(syncs.onThisThread(wal), before) << c.change;
        std::atomic<int> told{0};  // 1 synced after the change, 2 not
        dao->whenSynced([&](bool synced) { told = synced && syncs.of(wal) > beforeAll ? 1 : 2; });
        EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return told != 0; })) << c.change;
        EXPECT_EQ(told, 1) << c.change;
    }
}

// A pass deletes a batch, the oldest first: a log past its retention by
// millions of alerts is deleted over many short passes.
TEST_F(AlertDatabase, RetentionDeletesABatchOfTheOldestAtATime) {
    auto dao = open();
    now = T0 - 1h;
    dao->updateAlertDefinitions({definition(1, "v1", {{0, "t"}})});
    auto const total = RETENTION_BATCH + RETENTION_BATCH / 2;
    std::vector<std::uint64_t> ids;
    dao->beginBatch();
    for (std::size_t i = 0; i < total; ++i) {
        ids.push_back(dao->createAlert(1, T0 - 1h + std::chrono::milliseconds(i), {{"k", 1.0}}));
        ASSERT_TRUE(dao->markGone(ids.back(), T0));
    }
    dao->endBatch();
    now = T0;
    // The kept ones do not count against the batch.
    std::vector<std::uint64_t> const keep(ids.begin(), ids.begin() + 10);
    auto const first = dao->deleteAllOlderThen(T0, keep);
    EXPECT_EQ(first, std::vector<std::uint64_t>(ids.begin() + 10, ids.begin() + 10 + RETENTION_BATCH));
    auto const second = dao->deleteAllOlderThen(T0, keep);
    EXPECT_EQ(second, std::vector<std::uint64_t>(ids.begin() + 10 + RETENTION_BATCH, ids.end()));
    EXPECT_TRUE(dao->deleteAllOlderThen(T0, keep).empty());
    EXPECT_EQ(count("dynamicTexts"), 10);
}

// SQLite hands the id of the last row out again once it is deleted: the new
// alert must not show the deleted one's values.
TEST_F(AlertDatabase, ReusedIdGetsNoOldTexts) {
    auto dao = open();
    dao->updateAlertDefinitions({definition(1, "v1", {{0, "t"}})});
    auto const first = dao->createAlert(1, T0 - 1h, {{"old", "value"}, {"shared", 1.0}});
    ASSERT_TRUE(dao->markGone(first, T0 - 1h));
    now = T0;
    ASSERT_EQ(dao->deleteAllOlderThen(T0, {}), std::vector<std::uint64_t>{first});
    auto const second = dao->createAlert(1, T0, {{"shared", 2.0}});
    EXPECT_EQ(second, first);
    EXPECT_EQ(dao->getAlertById(second)->second, (DynamicTexts{{"shared", 2.0}}));
}

// Another connection reading the file (a backup, the sqlite3 tool) does not
// stop the log from taking alerts.
TEST_F(AlertDatabase, ReaderDoesNotBlockTheLog) {
    auto dao = open();
    dao->updateAlertDefinitions({definition(1, "v1", {{0, "t"}})});
    dao->createAlert(1, T0, {});
    SQLite::Database reader(file().string());
    SQLite::Statement rows(reader, "SELECT id FROM notifications");
    ASSERT_TRUE(rows.executeStep());  // holds its read snapshot
    auto const id = dao->createAlert(1, T0 + 1s, {{"k", 1.0}});
    EXPECT_FALSE(rows.executeStep());
    rows.reset();
    EXPECT_EQ(reader.execAndGet("SELECT count(*) FROM notifications").getInt(), 2);
    EXPECT_TRUE(dao->getAlertById(id));
}

// An alert logged again for the same definition and creation time is the
// first one while it has not gone, whether this object logged it, an
// earlier one did, or it survived a retention pass; one deleted by
// retention is logged anew.
TEST_F(AlertDatabase, TheSameAlertAgainIsFoundInEveryCase) {
    now = T0 - 1h;
    auto dao = open();
    dao->updateAlertDefinitions({definition(1, "v1", {{0, "t"}}), definition(2, "v1", {{0, "u"}})});
    auto const first = dao->createAlert(1, T0, {});
    dao->beginBatch();
    EXPECT_EQ(dao->createAlert(1, T0, {}), first);
    auto const other = dao->createAlert(2, T0, {});
    EXPECT_NE(other, first);
    dao->endBatch();
    auto const kept = dao->createAlert(1, T0 + 1s, {});
    auto const dropped = dao->createAlert(2, T0 + 1s, {});
    EXPECT_EQ(count("notifications"), 4);

    dao = open();  // a restart
    EXPECT_EQ(dao->createAlert(1, T0, {}), first);
    EXPECT_EQ(dao->createAlert(2, T0, {}), other);
    auto const later = dao->createAlert(1, T0 + 5s, {});
    EXPECT_EQ(dao->createAlert(1, T0 + 5s, {}), later);

    now = T0 + 10s;
    for (auto const id : {first, other, dropped}) ASSERT_TRUE(dao->markGone(id, T0 + 9s));
    auto const deleted = dao->deleteAllOlderThen(T0 + 2s, {kept});
    EXPECT_EQ(std::set<std::uint64_t>(deleted.begin(), deleted.end()),
              (std::set<std::uint64_t>{first, other, dropped}));
    EXPECT_EQ(dao->createAlert(1, T0 + 1s, {}), kept);
    EXPECT_EQ(dao->createAlert(1, T0 + 5s, {}), later);
    auto const again = dao->createAlert(2, T0 + 1s, {});
    EXPECT_EQ(count("notifications"), 3);  // kept, later and the new one
    EXPECT_NE(again, kept);
}

// A gone alert is never the one a creation at its time finds: the new alert
// would take its id and, its gone time being set, never end. Neither what
// this object remembers nor the file's look-up finds it.
TEST_F(AlertDatabase, AGoneAlertIsNeverTakenAgain) {
    now = T0 - 1h;
    auto dao = open();
    dao->updateAlertDefinitions({definition(1, "v1", {{0, "t"}})});
    auto const first = dao->createAlert(1, T0, {});
    ASSERT_TRUE(dao->markGone(first, T0));
    auto const second = dao->createAlert(1, T0, {});
    EXPECT_NE(second, first);
    EXPECT_EQ(dao->createAlert(1, T0, {}), second) << "one not gone is found";
    EXPECT_TRUE(dao->setGoneTime(second, T0)) << "the new alert ends";

    dao = open();  // a restart: the file is searched
    auto const third = dao->createAlert(1, T0, {});
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    EXPECT_EQ(dao->createAlert(1, T0, {}), third);
    EXPECT_TRUE(dao->markGone(third, T0));
    EXPECT_EQ(count("notifications"), 3);
}

// A new alert of a definition comes neither before its version began nor
// before its newest alert; the log knows both after a restart.
TEST_F(AlertDatabase, EarliestCreationTimeIsTheVersionStartOrTheNewestAlert) {
    now = T0;
    auto dao = open();
    EXPECT_FALSE(dao->earliestCreationTime(1));
    dao->updateAlertDefinitions({definition(1, "v1", {{0, "t"}}), definition(2, "v1", {{0, "u"}})});
    EXPECT_EQ(dao->earliestCreationTime(1), T0);
    dao->createAlert(1, T0 + 5s, {});
    dao->createAlert(1, T0 + 3s, {});
    EXPECT_EQ(dao->earliestCreationTime(1), T0 + 5s);
    EXPECT_EQ(dao->earliestCreationTime(2), T0);

    dao = open();
    EXPECT_EQ(dao->earliestCreationTime(1), T0 + 5s) << "from the file";
    EXPECT_FALSE(dao->earliestCreationTime(2)) << "no version known before the definitions are taken";
    now = T0 + 10s;
    dao->updateAlertDefinitions({definition(1, "v1", {{0, "t"}}), definition(2, "v2", {{0, "u"}})});
    EXPECT_EQ(dao->earliestCreationTime(1), T0 + 5s) << "unchanged version";
    EXPECT_EQ(dao->earliestCreationTime(2), T0 + 10s) << "new version";
}

// Reading one alert back finds its values through an index on their alert
// id; a file made without that index gains it when it is opened.
TEST_F(AlertDatabase, AnOlderFileGainsTheIndexOfTheAlertValues) {
    {
        SQLite::Database old(file().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec(
            "CREATE TABLE notifications(id INTEGER PRIMARY KEY, definitionNumber INTEGER, creationTime DATETIME, "
            "acknowledgeTime DATETIME, goneTime DATETIME, comment TEXT)");
        old.exec("CREATE TABLE dynamicTexts(id INTEGER PRIMARY KEY, alertId INTEGER, key TEXT, value, isBool INTEGER)");
        old.exec("INSERT INTO notifications(definitionNumber, creationTime) VALUES(1, 5)");
        old.exec("INSERT INTO dynamicTexts(alertId, key, value, isBool) VALUES(1, 'k', 2.5, 0)");
    }
    auto dao = open();
    dao->updateAlertDefinitions({definition(1, "v1", {{0, "t"}})});
    SQLite::Database db(file().string());
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = "
                            "'dynamicTexts_alertId_idx'")
                  .getInt(),
              1);
    SQLite::Statement plan(db,
                           "EXPLAIN QUERY PLAN SELECT key, value FROM notifications LEFT JOIN dynamicTexts ON "
                           "notifications.id = dynamicTexts.alertId WHERE notifications.id = 1");
    std::string steps;
    while (plan.executeStep()) steps += plan.getColumn("detail").getString() + "\n";
    EXPECT_NE(steps.find("dynamicTexts USING INDEX dynamicTexts_alertId_idx"), std::string::npos) << steps;
}
