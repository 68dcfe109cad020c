// The data-management service on the real broker, with stand-ins of the tag
// cache and the operator web server, on a real SQLite file.
#include "DataManagement.hpp"
#include "DmTableCreatorHelper.hpp"
#include "RecordTableFixture.hpp"
#include "SQLiteDataManagementDAO.hpp"
#include "TagValueStore.hpp"

#include "ostrel/core/DiskReserve.hpp"
#include "ostrel/core/DmHeaderColumns.hpp"
#include "ostrel/core/RecordGridBytes.hpp"
#include "ostrel/core/SQLiteDatabasePathProvider.hpp"
#include "ostrel/data-management/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/FileSyncs.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <optional>
#include <thread>
#include <atomic>
#include <mutex>
#include <map>
#include <functional>
#include <future>
#include <unordered_set>

namespace OstrelIot::DataManagement {
namespace {

using OstrelIot::Testing::eventually;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::TempDirectory;
using Testing::definition;
using ::testing::ElementsAre;
using Testing::runSqlite3;

class OneProject final : public IProjectHelper {
public:
    explicit OneProject(std::string name) : name(std::move(name)) {}
    std::filesystem::path getCurrentProjectDirectory() const override { return name; }
    void setCurrentProject(std::string const&) const override {}
    std::string getCurrentProjectName() const override { return name; }
    std::string getCurrentProjectVersion() const override { return {}; }
    std::unordered_set<std::string> getAllProjectNames() const override { return {name}; }
    void deleteProject(std::string const&) const override {}

private:
    std::string name;
};

class FoldersIn final : public IDirectoryHelper {
public:
    explicit FoldersIn(std::filesystem::path root) : root(std::move(root)) {}
    void setFolderLocations(std::unordered_map<OstrelIotDirectory, std::filesystem::path> const&) override {}
    std::filesystem::path getFolderLocation(OstrelIotDirectory) const override { return root; }

private:
    std::filesystem::path root;
};

// The writes a service sent the tag cache: a record goes as one order.
template <class Calls>
std::vector<std::tuple<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>> writesSent(Calls& calls) {
    std::vector<std::tuple<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>> writes;
    for (auto const& [order] : calls.template allArguments<std::vector<WriteTagRequest>>("writeTags")) {
        for (auto const& request : order)
            writes.emplace_back(request.id, request.value, request.index, request.sessionId);
    }
    return writes;
}

std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider(std::filesystem::path const& root, std::string project) {
    return std::make_unique<SQLiteDatabasePathProvider>(std::make_unique<OneProject>(std::move(project)),
                                                        std::make_unique<FoldersIn>(root));
}

Tag tag(std::string id, std::vector<TagValue> values) {
    Tag result{std::move(id), {}, {}};
    for (std::uint32_t i = 0; i < values.size(); ++i) result.values.push_back(TagFieldValue{i, values[i]});
    return result;
}

DataManagementDefinition recipes() {
    return definition("R-1", "Recipes", DataHeaderType::Default,
                      {{"2_15_0", "Temp"}, {"2_16_1", "Speed"}, {"3_9_0", "Product"}});
}

class DataManagementServiceTest : public SystemService::Testing::BrokerTest {
protected:
    TempDirectory folder;
    std::filesystem::path const file = folder / "p1" / "data-management.db";
    std::shared_ptr<IService> tagCache = standin("tag-cache");
    std::shared_ptr<IService> webserver = standin("tessal-webserver");
    std::shared_ptr<Service> service;

    void SetUp() override {
        service = makeService("p1");
        load({tagCache, service, webserver});
        // Values as the tag cache answers them when definitions are set.
        calls(tagCache).setAnswer("readElements",
                                  std::vector<Tag>{tag("2_15", {21.5, 99.0}), tag("2_16", {1.0, 1500.0}),
                                                   tag("3_9", {"Bread"}), tag("7_1", {true})});
    }
    void TearDown() override { service->stop(); }

    std::shared_ptr<Service> makeService(std::string project) {
        auto const root = folder.path();
        auto made = std::make_shared<Service>([root, project] { return pathProvider(root, project); });
        made->setBroker(broker);
        return made;
    }

    // Every one-way request queued so far has run once a query returns.
    void drain() { service->getDataViewDefinitions(); }

    DmItem lastPublished() { return std::get<0>(calls(webserver).lastArguments<DmItem>("onDataManagementUpdated")); }

    // Started, with the recipes and a view of them, and the record "Bread"
    // stored: what the large edits begin from.
    void startWithBread() {
        service->start({});
        ASSERT_TRUE(service->started());
        service->setDataManagementDefinitions({recipes()});
        service->setDataViewDefinitions({DataViewDefinition{"V", "R-1", {}, {}}});
        std::promise<bool> created;
        service->writeToDatabase("R-1", "Bread", "anna", [&created](IDataManagementService::Outcome const& storedTold) {
            bool const stored = storedTold.done();
            created.set_value(stored);
        });
        ASSERT_TRUE(created.get_future().get());
    }
};

// Whoever answers a client waits for the outcome: a save before the record
// tables arrived, of a table that does not exist, or under a name past its
// bound in bytes, stores nothing and says so.
TEST_F(DataManagementServiceTest, ASaveSaysWhetherTheRecordIsStored) {
    service->start({});
    ASSERT_TRUE(service->started());
    // A refusal is told at once with its reason, a stored record after its
    // sync: by name.
    std::mutex mutex;
    std::map<std::string, std::string> outcomes;
    auto const note = [&](std::string name) {
        return [&, name](IDataManagementService::Outcome const& outcome) {
            std::lock_guard lock(mutex);
            outcomes.emplace(name, outcome.done() ? "stored" : outcome.refusal);
        };
    };
    service->writeToDatabase("R-1", "Early", "", note("Early"));
    service->setDataManagementDefinitions({recipes()});
    service->writeToDatabase("R-1", "Bread", "", note("Bread"));
    service->writeToDatabase("R-9", "Elsewhere", "", note("Elsewhere"));
    std::string const longest(DataManagement::MAX_RECORD_NAME_BYTES, 'n');
    service->writeToDatabase("R-1", longest, "", note("longest"));
    service->writeToDatabase("R-1", longest + "n", "", note("too long"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return outcomes.size() == 5;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{
                            {"Early", R"(there is no record table "R-1")"},
                            {"Bread", "stored"},
                            {"Elsewhere", R"(there is no record table "R-9")"},
                            {"longest", "stored"},
                            {"too long", "record not saved: its name has 1025 bytes, a record's name at most 1024"}}));
    EXPECT_EQ(runSqlite3(file, "select length(Name) from DmRecipes order by 1"),
              "5\n" + std::to_string(DataManagement::MAX_RECORD_NAME_BYTES));
}

// A change answered as stored is on the disk when the answer comes: its
// commit is not synced on the loop, which goes on with other work (a load is
// answered) while the sync behind the change is held, and the answer comes
// on the loop once that sync has ended, so that a power cut right after the
// answer keeps the change. A load changes nothing and waits for no sync.
TEST_F(DataManagementServiceTest, AChangeIsAnsweredAfterItsSyncWhileTheLoopGoesOn) {
    OstrelIot::Testing::FileSyncs syncs;
    service->start({});
    ASSERT_TRUE(service->started());
    service->setDataManagementDefinitions({recipes()});
    service->setDataViewDefinitions({DataViewDefinition{"V", "R-1", {}, {}}});
    drain();
    struct Case {
        char const* change;
        std::function<void(Service::RecordSaved)> make;
    };
    std::vector<Case> const cases{
        {"save", [&](auto done) { service->writeToDatabase("R-1", "Bread", "", done); }},
        // A save that changes nothing writes nothing, and is answered at once.
        {"save again after a new value",
         [&](auto done) {
             service->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(
                 std::vector<TagUpdate>{TagUpdate{"2_15", {}, {}, {TagFieldValue{0, 30.0}}}}));
             service->writeToDatabase("R-1", "Bread", "", done);
         }},
        {"edit",
         [&](auto done) {
             service->updateRecords("V", {{{"Name", "Bread"}, {"Speed", 900.0}}}, "", done);
         }},
        {"delete", [&](auto done) { service->deleteFromDatabase("R-1", "Bread", done); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.change);
        std::mutex mutex;
        std::optional<std::pair<bool, std::thread::id>> told;  // stored after the release, on which thread
        std::optional<std::thread::id> loaded;
        std::atomic<bool> released{false};
        syncs.hold("data-management.db-wal");
        c.make([&](IDataManagementService::Outcome const& storedTold) {
            bool const stored = storedTold.done();
            std::lock_guard lock(mutex);
            told.emplace(stored && released.load(), std::this_thread::get_id());
        });
        bool const held = eventually([&] { return syncs.held() > 0; });
        service->readFromDatabase("R-1", "Bread", [&](IDataManagementService::Outcome const&) {
            std::lock_guard lock(mutex);
            loaded = std::this_thread::get_id();
        });
        bool const loopWentOn = eventually([&] {
            std::lock_guard lock(mutex);
            return loaded.has_value();
        });
        bool toldWhileHeld = false;
        {
            std::lock_guard lock(mutex);
            toldWhileHeld = told.has_value();
        }
        released = true;
        syncs.release();
        EXPECT_TRUE(held);
        EXPECT_TRUE(loopWentOn) << "the loop waited for the sync";
        EXPECT_FALSE(toldWhileHeld);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return told.has_value();
        }));
        std::lock_guard lock(mutex);
        EXPECT_TRUE(told->first);
        if (loaded) {
            EXPECT_EQ(told->second, *loaded) << "answered on the loop";
        }
    }
}

// An edit of thousands of rows is one change, applied a few milliseconds at
// a time: between its turns the loop serves a load of the edited record and
// the grids' list of every record, both as they were before the edit, while
// a save that came after it waits until the edit has ended and then
// commits after it. An edit whose last row is refused leaves every row as it
// was, and the save behind it still goes. An edit that held the loop to its
// end would have committed (and published its records) before the load.
TEST_F(DataManagementServiceTest, ALargeEditLetsOtherRequestsBeServedBetweenItsTurns) {
    constexpr int ROWS = 8000;
    LogCapture log;  // the refused edits' lines
    ASSERT_NO_FATAL_FAILURE(startWithBread());
    struct Case {
        char const* what;
        std::map<std::string, TagValue> lastRow;
        bool stored;
        char const* temp;  // Bread's after the edit
    };
    Case const cases[] = {
        {"the last row names no record", {{"Name", "Nobody"}, {"Temp", 9999.0}}, false, "21.5"},
        {"the last row's value is refused", {{"Name", "Bread"}, {"Temp", "abc"}}, false, "21.5"},
        {"every row stored", {{"Name", "Bread"}, {"Temp", 9999.0}}, true, "9999.0"},
    };
    int save = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        calls(webserver).clear();
        calls(tagCache).clear();
        std::vector<std::map<std::string, TagValue>> rows;
        for (int row = 1; row < ROWS; ++row) rows.push_back({{"Name", "Bread"}, {"Temp", static_cast<double>(row)}});
        rows.push_back(c.lastRow);

        // Shared with the answers, which a test that failed half way may
        // still get at the stop.
        struct Told {
            std::mutex mutex;
            std::vector<std::string> answers;  // in the order they came
            std::optional<std::size_t> publishedAtLoad;
        };
        auto const told = std::make_shared<Told>();
        auto const note = [told](std::string what) {
            return [told, what](IDataManagementService::Outcome const& doneTold) {
                bool const done = doneTold.done();
                std::lock_guard lock(told->mutex);
                told->answers.push_back(what + (done ? " done" : " not done"));
            };
        };
        service->updateRecords("V", rows, "carl", note("edit"));
        service->readFromDatabase("R-1", "Bread", [this, told](IDataManagementService::Outcome const& doneTold) {
            bool const done = doneTold.done();
            std::lock_guard lock(told->mutex);
            told->publishedAtLoad = calls(webserver).count("onDataManagementUpdated");
            told->answers.push_back(done ? "load done" : "load not done");
        });
        auto const listed = service->getVeryAllDmItems();
        auto const saved = "Other" + std::to_string(save++);
        service->writeToDatabase("R-1", saved, "dora", note("save"));
        // The edits take seconds under the sanitizer on a loaded machine.
        ASSERT_TRUE(eventually(
            [&] {
                std::lock_guard lock(told->mutex);
                return told->answers.size() == 3;
            },
            std::chrono::minutes(2)));

        std::lock_guard lock(told->mutex);
        auto const& answers = told->answers;
        ASSERT_TRUE(told->publishedAtLoad.has_value());
        EXPECT_EQ(*told->publishedAtLoad, 0u) << "the load waited for the edit's commit";
        EXPECT_EQ(answers.front(), "load done");
        EXPECT_EQ(answers.back(), "save done");
        EXPECT_EQ(answers[1], c.stored ? "edit done" : "edit not done");
        auto const bread = std::find_if(listed.begin(), listed.end(),
                                        [](DmItem const& item) { return item.values.at("Name") == TagValue("Bread"); });
        ASSERT_NE(bread, listed.end());
        EXPECT_EQ(bread->values.at("Temp"), TagValue(21.5)) << "the list showed the open edit";
        auto const loaded = writesSent(calls(tagCache));
        ASSERT_FALSE(loaded.empty());
        EXPECT_EQ(std::get<1>(loaded.back()), TagValue(21.5)) << "the load read the open edit";
        // The edit's records are published once it has committed, before
        // the save's (the stand-in keeps only the newest calls).
        auto const published = calls(webserver).allArguments<DmItem>("onDataManagementUpdated");
        ASSERT_EQ(published.size() > 1, c.stored);
        EXPECT_EQ(std::get<0>(published.back()).values.at("Name"), TagValue(saved));
        if (c.stored) {
            EXPECT_EQ(std::get<0>(published[published.size() - 2]).values.at("Temp"), TagValue(9999.0));
        }
        EXPECT_EQ(runSqlite3(file, "select Temp from DmRecipes where Name = 'Bread'"), c.temp);
        EXPECT_EQ(runSqlite3(file, "select count(*) from DmRecipes where Name = '" + saved + "'"), "1");
    }
}

// A stop that meets a large edit open rolls it back and answers it, and the
// save waiting behind it, as not done: no row of the edit is stored, and no
// caller is left without an answer. The loop is held by the answer of a
// load between two turns of the edit until the stop has begun.
TEST_F(DataManagementServiceTest, AStopDuringALargeEditRollsItBackAndAnswersIt) {
    constexpr int ROWS = 8000;
    ASSERT_NO_FATAL_FAILURE(startWithBread());
    std::vector<std::map<std::string, TagValue>> rows;
    for (int row = 1; row <= ROWS; ++row) rows.push_back({{"Name", "Bread"}, {"Temp", static_cast<double>(row)}});

    struct Told {
        std::mutex mutex;
        std::map<std::string, bool> answers;
    };
    auto const told = std::make_shared<Told>();
    auto const note = [told](std::string what) {
        return [told, what](IDataManagementService::Outcome const& doneTold) {
            bool const done = doneTold.done();
            std::lock_guard lock(told->mutex);
            told->answers.emplace(what, done);
        };
    };
    std::promise<void> loaded;
    std::promise<void> stopping;
    service->updateRecords("V", rows, "carl", note("edit"));
    service->readFromDatabase("R-1", "Bread",
                              [&loaded, held = stopping.get_future().share()](IDataManagementService::Outcome const&) {
                                  loaded.set_value();
                                  held.wait();
                              });
    service->writeToDatabase("R-1", "Other", "dora", note("save"));
    loaded.get_future().get();
    auto stopped = std::async(std::launch::async, [&] { service->stop(); });
    ASSERT_TRUE(eventually([&] { return !service->started(); }));
    stopping.set_value();
    stopped.get();

    std::lock_guard lock(told->mutex);
    EXPECT_EQ(told->answers, (std::map<std::string, bool>{{"edit", false}, {"save", false}}));
    EXPECT_EQ(runSqlite3(file, "select Temp, ChangedBy is null from DmRecipes where Name = 'Bread'"), "21.5|1");
    EXPECT_EQ(runSqlite3(file, "select count(*) from DmRecipes"), "1");
}

// A change whose sync is still held when the service stops is answered all
// the same, once that sync (the stop's last) has ended, with its true
// result: the caller answering a client is never left without an answer.
TEST_F(DataManagementServiceTest, AChangeWhoseSyncIsPendingAtTheStopIsAnsweredAfterThatSync) {
    OstrelIot::Testing::FileSyncs syncs;
    service->start({});
    ASSERT_TRUE(service->started());
    service->setDataManagementDefinitions({recipes()});
    drain();
    std::mutex mutex;
    std::vector<bool> told;  // stored, and after the sync was let go
    std::atomic<bool> released{false};
    syncs.hold("data-management.db-wal");
    service->writeToDatabase("R-1", "Bread", "", [&](IDataManagementService::Outcome const& storedTold) {
        bool const stored = storedTold.done();
        std::lock_guard lock(mutex);
        told.push_back(stored && released.load());
    });
    // The held sync may be an earlier one (the table's, which the syncing
    // thread may reach only now): the stop comes once the change is
    // committed, or it would meet the change unrun and rightly answer it so.
    ASSERT_TRUE(eventually(
        [&] { return syncs.held() > 0 && runSqlite3(file, "select Name from DmRecipes") == "Bread"; }));
    auto stopping = std::async(std::launch::async, [&] { service->stop(); });
    ASSERT_TRUE(eventually([&] { return !service->started(); }));
    released = true;
    syncs.release();
    stopping.get();
    std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 1u) << "the stop dropped the answer";
    EXPECT_TRUE(told[0]);
    EXPECT_EQ(runSqlite3(file, "select Name from DmRecipes"), "Bread");
}

TEST_F(DataManagementServiceTest, ARecordIsSavedUpdatedLoadedAndDeletedAndComesBackAfterARestart) {
    service->start({});
    ASSERT_TRUE(service->started());
    service->setDataManagementDefinitions({recipes()});
    service->setDataViewDefinitions({DataViewDefinition{"V", "R-1", {}, {}}});
    service->writeToDatabase("R-1", "Bread", "anna");
    drain();
    ASSERT_EQ(calls(webserver).count("onDataManagementUpdated"), 1u);
    auto const created = lastPublished();
    EXPECT_EQ(created.changeType, 0);
    EXPECT_EQ(created.dmId, "R-1");
    EXPECT_EQ(created.values.at("Temp"), TagValue(21.5));
    EXPECT_EQ(created.values.at("Speed"), TagValue(1500.0));
    EXPECT_EQ(created.values.at("CreatedBy"), TagValue("anna"));
    EXPECT_EQ(runSqlite3(file, "select Name, Temp, Speed, Product from DmRecipes"), "Bread|21.5|1500.0|Bread");

    // A new value arrives; saving under the same name rewrites that record.
    service->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(
        std::vector<TagUpdate>{TagUpdate{"2_15", {}, {}, {TagFieldValue{0, 30.0}, TagFieldValue{3, 7.0}}}}));
    service->writeToDatabase("R-1", "Bread", "ben");
    drain();
    auto const changed = lastPublished();
    EXPECT_EQ(changed.changeType, 1);
    EXPECT_EQ(changed.id, created.id);
    EXPECT_EQ(changed.values.at("Temp"), TagValue(30.0));
    EXPECT_EQ(changed.values.at("ChangedBy"), TagValue("ben"));
    EXPECT_EQ(runSqlite3(file, "select count(*), Temp from DmRecipes"), "1|30.0");

    // Loading writes one element per bound column that is not NULL.
    runSqlite3(file, "update DmRecipes set Product = NULL");
    service->readFromDatabase("R-1", "Bread");
    service->readFromDatabase("R-1", "NoSuchRecord");
    service->readFromDatabase("no-such-table", "Bread");
    drain();
    auto const writes = writesSent(calls(tagCache));
    ASSERT_EQ(writes.size(), 2u);
    using Write = std::tuple<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>;
    // Column order: Speed before Temp.
    EXPECT_EQ(writes.back(), (Write{"2_15", TagValue(30.0), 0, std::nullopt}));

    // An edit in the view: a tag column changes, the stamped header columns
    // stay as the helper sets them.
    service->updateRecords("V", {{{"Name", "Bread"}, {"Speed", 900.0}, {"CreatedBy", "mallory"}}}, "carl");
    drain();
    auto const edited = lastPublished();
    EXPECT_EQ(edited.changeType, 1);
    EXPECT_EQ(edited.values.at("Speed"), TagValue(900.0));
    EXPECT_EQ(edited.values.at("CreatedBy"), TagValue("anna"));
    EXPECT_EQ(edited.values.at("ChangedBy"), TagValue("carl"));

    // The restart: definitions come again, the initialised event carries the record.
    service->stop();
    EXPECT_FALSE(service->started());
    service->start({});
    service->setDataManagementDefinitions({recipes()});
    drain();
    auto const [items, definitions] =
        calls(webserver).lastArguments<std::vector<DmItem>, std::vector<DataManagementDefinition>>(
            "dataManagementInitialized");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, created.id);
    EXPECT_EQ(items[0].values.at("Speed"), TagValue(900.0));
    EXPECT_EQ(definitions, std::vector<DataManagementDefinition>{recipes()});
    EXPECT_EQ(service->getVeryAllDmItems(), items);

    calls(webserver).clear();
    service->deleteFromDatabase("R-1", "NoSuchRecord");
    service->deleteFromDatabase("R-1", "Bread");
    drain();
    ASSERT_EQ(calls(webserver).count("onDataManagementUpdated"), 1u);
    auto const deleted = lastPublished();
    EXPECT_EQ(deleted.changeType, 2);
    EXPECT_EQ(deleted.id, created.id);
    EXPECT_EQ(deleted.values, (std::map<std::string, TagValue>{{"Id", TagValue(created.id)}}));
    EXPECT_EQ(runSqlite3(file, "select count(*) from DmRecipes"), "0");
}

// The values read when the record tables change are newer than the batches
// published before and still waiting behind that change: a save must not
// take their older values. A batch after them is taken as it is.
TEST_F(DataManagementServiceTest, BatchesQueuedBeforeTheSnapshotDoNotUndoIt) {
    service->start({});
    ASSERT_TRUE(service->started());
    auto const temp = [](double value, TimePoint time) { return Tag{"2_15", {}, {TagFieldValue{0, value, time}}}; };
    auto const update = [](double value, TimePoint time) {
        return std::make_shared<std::vector<TagUpdate> const>(
            std::vector<TagUpdate>{TagUpdate{"2_15", {}, {}, {TagFieldValue{0, value, time}}}});
    };
    TimePoint const t0{std::chrono::hours(24 * 365 * 50)};
    calls(tagCache).setAnswer("readElements", std::vector<Tag>{temp(30, t0 + std::chrono::seconds(2))});
    // The loop is held until the change and the older batch are queued.
    std::promise<void> open;
    service->writeToDatabase(
        "R-1", "held", "", [gate = open.get_future().share()](IDataManagementService::Outcome const&) { gate.wait(); });
    service->setDataManagementDefinitions({recipes()});
    service->tagsUpdated(update(20, t0 + std::chrono::seconds(1)));
    open.set_value();
    auto const saved = [&] {
        service->writeToDatabase("R-1", "Bread", "");
        drain();
        return lastPublished().values.at("Temp");
    };
    EXPECT_EQ(saved(), TagValue(30.0));

    service->tagsUpdated(update(40, t0 + std::chrono::seconds(1)));
    EXPECT_EQ(saved(), TagValue(40.0));
}

// A service that is not running (stopped, or started without a project)
// answers every record request at once as not done, so that the operator's
// request is answered as failed instead of being left without an answer.
TEST_F(DataManagementServiceTest, ARecordRequestOfAServiceThatIsNotRunningIsAnsweredAsNotDone) {
    auto homeless = makeService("");
    homeless->start({});
    ASSERT_FALSE(homeless->started());
    using Done = IDataManagementService::RecordSaved;
    struct Case {
        char const* what;
        std::function<void(IDataManagementService&, Done)> request;
    };
    Case const cases[] = {
        {"save", [](IDataManagementService& records, Done done) { records.writeToDatabase("R-1", "B", "", done); }},
        {"load", [](IDataManagementService& records, Done done) { records.readFromDatabase("R-1", "B", done); }},
        {"delete", [](IDataManagementService& records, Done done) { records.deleteFromDatabase("R-1", "B", done); }},
        {"edit",
         [](IDataManagementService& records, Done done) {
             records.updateRecords("V", {{{"Name", "B"}, {"Temp", 1.0}}}, "", done);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> answers;
        c.request(*homeless, [&answers](IDataManagementService::Outcome const& outcome) {
            answers.push_back(outcome.done() ? "done" : outcome.refusal);
        });
        EXPECT_EQ(answers, std::vector<std::string>{"the data management is not running, nothing was done"});
    }
    homeless->stop();
}

TEST_F(DataManagementServiceTest, RequestsThatNameNothingOrFailLeaveTheServiceServing) {
    LogCapture log;
    service->start({});
    auto second = recipes();
    second.name = "Second";
    service->setDataManagementDefinitions({recipes(), second});
    service->setDataViewDefinitions({DataViewDefinition{"V", "R-1", {}, {}}, DataViewDefinition{"V", "X", {}, {}},
                                     DataViewDefinition{"Lost", "gone", {}, {}}});
    // Duplicate ids: the first wins in queries, the events carry both.
    EXPECT_THAT(service->getDataManagementDefinitions(), ElementsAre(recipes()));
    ASSERT_EQ(service->getDataViewDefinitions().size(), 2u);
    EXPECT_EQ(service->getDataViewDefinitions()[1].dataManagementId, "R-1");
    EXPECT_EQ(
        std::get<0>(calls(webserver).lastArguments<std::vector<DataViewDefinition>>("dataViewsInitialized")).size(),
        3u);

    service->writeToDatabase("R-1", "Bread", "");
    drain();
    calls(webserver).clear();
    // A name that is no text, a column the table does not have, a view
    // without table, values without name: nothing is written or published.
    service->updateRecords("V", {{{"Name", 3.0}, {"Temp", 1.0}}}, "");
    service->updateRecords("V", {{{"Name", "Bread"}, {"NoSuchColumn", 1.0}}}, "");
    service->updateRecords("Lost", {{{"Name", "Bread"}, {"Temp", 1.0}}}, "");
    service->updateRecords("V", {{{"Temp", 1.0}}}, "");
    service->updateRecords("V", {{{"Name", "Nobody"}, {"Temp", 1.0}}}, "");
    service->updateRecords("V", {{{"Name", "Bread"}, {"Temp", 5.0}}}, "");
    drain();
    ASSERT_EQ(calls(webserver).count("onDataManagementUpdated"), 1u);
    EXPECT_EQ(lastPublished().values.at("Temp"), TagValue(5.0));
    EXPECT_TRUE(log.contains("data-management: Value is not of the given type")) << log.dump();
    EXPECT_EQ(runSqlite3(file, "select Temp from DmRecipes"), "5.0");
}

TEST_F(DataManagementServiceTest, WithoutProjectOrDatabaseItLogsWhyOnceAndKeepsItsThread) {
    // The test program's own main thread may carry the same name.
    auto threads = [] {
        std::size_t found = 0;
        for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            found += name == "data-management" ? 1 : 0;
        }
        return found;
    };
    auto const before = threads();
    LogCapture log;
    auto homeless = makeService("");
    homeless->start({});
    EXPECT_FALSE(homeless->started());
    EXPECT_EQ(log.count("data-management: Couldn't start because no project is loaded"), 1u) << log.dump();
    homeless->setDataManagementDefinitions({recipes()});
    homeless->writeToDatabase("R-1", "Bread", "");
    EXPECT_TRUE(homeless->getDataManagementDefinitions().empty());
    EXPECT_TRUE(homeless->getVeryAllDmItems().empty());
    EXPECT_TRUE(homeless->currentConfig().empty());

    EXPECT_EQ(threads(), before + 1);
    homeless->stop();
    EXPECT_EQ(threads(), before);
    EXPECT_FALSE(std::filesystem::exists(folder / "data-management.db"));

    // A database that cannot be opened: the error line, not started.
    std::filesystem::create_directories(folder / "blocked" / "data-management.db");
    auto blocked = makeService("blocked");
    blocked->start({});
    EXPECT_FALSE(blocked->started());
    EXPECT_TRUE(log.contains("data-management: Couldn't create or open database")) << log.dump();
    blocked->stop();
}

// A change of a table's columns is made whole or not at all, and saves and
// loads go by what the table then holds: each tag's value is saved into and
// loaded back from the column that holds that tag's values.
TEST_F(DataManagementServiceTest, SavesAndLoadsFollowTheColumnsTheTableHoldsAfterAChange) {
    struct Case {
        char const* what;
        std::vector<LoggedTag> changed;
        char const* temperatureColumn;  // where 2_15_0's values are after the change
        char const* speedColumn;        // and 2_16_1's
    };
    Case const cases[] = {
        {"two columns swap their names",
         {{"2_15_0", "Speed"}, {"2_16_1", "Temp"}, {"3_9_0", "Product"}},
         "Speed",
         "Temp"},
        {"three columns trade names in a ring",
         {{"2_15_0", "Speed"}, {"2_16_1", "Product"}, {"3_9_0", "Temp"}},
         "Speed",
         "Product"},
        {"a rename onto the column a removed tag keeps is refused",
         {{"2_15_0", "Product"}, {"2_16_1", "Speed"}},
         "Temp",
         "Speed"},
    };
    service->start({});
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const id = fmt::format("T-{}", ++n);
        auto const table = fmt::format("DmTable{}", n);
        auto before = recipes();
        before.id = id;
        before.name = fmt::format("Table{}", n);
        auto after = before;
        after.tags = c.changed;
        service->setDataManagementDefinitions({before});
        service->writeToDatabase(id, "before", "");
        service->setDataManagementDefinitions({after});
        service->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(std::vector<TagUpdate>{
            TagUpdate{"2_15", {}, {}, {TagFieldValue{0, 1.0}}}, TagUpdate{"2_16", {}, {}, {TagFieldValue{1, 2.0}}}}));
        service->writeToDatabase(id, "after", "");
        drain();
        calls(tagCache).clear();
        service->readFromDatabase(id, "before");
        drain();
        using Write = std::tuple<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>;
        std::vector<Write> numeric;
        for (auto const& write : writesSent(calls(tagCache))) {
            if (std::get<0>(write) != "3_9") numeric.push_back(write);
        }
        EXPECT_THAT(numeric, ::testing::UnorderedElementsAre(Write{"2_15", TagValue(21.5), 0, std::nullopt},
                                                             Write{"2_16", TagValue(1500.0), 1, std::nullopt}));
        EXPECT_EQ(runSqlite3(file, fmt::format("select Name, \"{}\", \"{}\" from {} order by Id", c.temperatureColumn,
                                               c.speedColumn, table)),
                  "before|21.5|1500.0\nafter|1.0|2.0");
    }
}

// A NoHeader table has no record names: each save is a new record, and
// nothing of it is found, edited or deleted by a name.
TEST_F(DataManagementServiceTest, ANoHeaderTableReceivesARecordAtEverySave) {
    service->start({});
    auto snapshots = definition("S-1", "Snapshots", DataHeaderType::NoHeader, {{"2_15_0", "Level"}, {"3_9_0", "Lot"}});
    service->setDataManagementDefinitions({snapshots});
    service->setDataViewDefinitions({DataViewDefinition{"SV", "S-1", {}, {}}});
    // Each told on the loop once synced.
    std::mutex mutex;
    std::vector<bool> stored;
    auto const note = [&](IDataManagementService::Outcome const& savedTold) {
        bool const saved = savedTold.done();
        std::lock_guard lock(mutex);
        stored.push_back(saved);
    };
    service->writeToDatabase("S-1", "first", "anna", note);
    service->writeToDatabase("S-1", "first", "anna", note);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return stored.size() == 2;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(stored, (std::vector<bool>{true, true}));
    }
    EXPECT_EQ(calls(webserver).count("onDataManagementUpdated"), 2u);
    EXPECT_EQ(lastPublished().changeType, 0);
    EXPECT_EQ(lastPublished().values,
              (std::map<std::string, TagValue>{{"Id", 2.0}, {"Level", 21.5}, {"Lot", "Bread"}}));

    calls(webserver).clear();
    service->readFromDatabase("S-1", "first");
    service->updateRecords("SV", {{{"Name", "first"}, {"Level", 3.0}}}, "");
    service->deleteFromDatabase("S-1", "first");
    drain();
    EXPECT_EQ(calls(webserver).count("onDataManagementUpdated"), 0u);
    EXPECT_EQ(runSqlite3(file, "select Id, Level, Lot from Snapshots"), "1|21.5|Bread\n2|21.5|Bread");
}

// A client may save under ever new names: the records take at most the
// bytes of the service's setting. A save past it is refused and changes
// nothing; a record saved again as large as it was, an edit in a view and a
// deletion still go, and a deletion's room takes a new record again.
TEST_F(DataManagementServiceTest, RecordsTakeAtMostTheDatabaseBytesOfTheSetting) {
    LogCapture log;
    std::uint64_t const limit = 1024 * 1024;
    service->start({{Service::MAX_DATABASE_BYTES_KEY, TagValue(static_cast<double>(limit))}});
    ASSERT_TRUE(service->started());
    service->setDataManagementDefinitions({recipes()});
    service->setDataViewDefinitions({DataViewDefinition{"V", "R-1", {}, {}}});
    // Each record holds a text of 100 kB: the limit is met within a dozen.
    service->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(
        std::vector<TagUpdate>{TagUpdate{"3_9", {}, {}, {TagFieldValue{0, TagValue(std::string(100'000, 'p'))}}}}));
    auto const save = [&](std::string const& name) {
        std::promise<bool> stored;
        service->writeToDatabase("R-1", name, "anna", [&stored](IDataManagementService::Outcome const& doneTold) {
            bool const done = doneTold.done();
            stored.set_value(done);
        });
        return stored.get_future().get();
    };
    auto const rows = [&] {
        return runSqlite3(file,
                          "select Id, Name, Temp, Speed, length(Product), CreatedOn, ChangedOn from DmRecipes "
                          "order by Id");
    };

    int saved = 0;
    while (saved < 40 && save("R" + std::to_string(saved))) ++saved;
    ASSERT_GT(saved, 2);
    ASSERT_LT(saved, 40) << "no save was refused";
    EXPECT_TRUE(log.waitFor("limit of 1048576 bytes (maxDatabaseBytes)")) << log.dump();
    auto const before = rows();
    EXPECT_FALSE(save("Another"));
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(runSqlite3(file, "select count(*) from DmRecipes"), std::to_string(saved));
    EXPECT_LE(std::filesystem::file_size(file), limit);

    // At the limit: the same record again, an edit of a cell, a deletion.
    calls(webserver).clear();
    EXPECT_TRUE(save("R1"));
    std::promise<bool> edited;
    service->updateRecords("V", {{{"Name", "R2"}, {"Speed", 900.0}}}, "carl",
                           [&edited](IDataManagementService::Outcome const& doneTold) {
                               bool const done = doneTold.done();
                               edited.set_value(done);
                           });
    EXPECT_TRUE(edited.get_future().get());
    EXPECT_EQ(runSqlite3(file, "select Speed, ChangedBy from DmRecipes where Name = 'R2'"), "900.0|carl");
    std::promise<bool> deleted;
    service->deleteFromDatabase("R-1", "R0", [&deleted](IDataManagementService::Outcome const& doneTold) {
        bool const done = doneTold.done();
        deleted.set_value(done);
    });
    EXPECT_TRUE(deleted.get_future().get());
    EXPECT_EQ(runSqlite3(file, "select count(*) from DmRecipes where Name = 'R0'"), "0");
    EXPECT_TRUE(save("Another"));
    EXPECT_LE(std::filesystem::file_size(file), limit);
}

// A save or an edit that would leave the disk with less than its reserve
// free is refused before anything is written; a deletion still goes.
TEST(RecordRoomTest, ASaveThatWouldLeaveLessThanTheReserveFreeIsRefused) {
    TempDirectory folder;
    auto const values = std::make_shared<TagValueStore>();
    std::uint64_t free = FREE_SPACE_RESERVE + 1024 * 1024;
    SQLiteDataManagementDAO dao{pathProvider(folder.path(), "p"), values,
                                SQLiteDataManagementDAO::DEFAULT_MAX_DATABASE_BYTES, [&free] { return free; }};
    auto const file = folder / "p" / "data-management.db";
    auto const table = dao.setDataManagementDefinitions({recipes()}).at(0);
    std::map<std::string, TagValue> const record{{"Temp", 1.0}, {"Product", std::string(1000, 'p')}};
    dao.writeToDatabase(table, "Bread", "anna", record);

    for (std::uint64_t left : {std::uint64_t{0}, FREE_SPACE_RESERVE, FREE_SPACE_RESERVE + 10}) {
        free = left;
        EXPECT_THROW(dao.writeToDatabase(table, "Rolls", "anna", record), NoRoomForRecords) << left;
        EXPECT_THROW(dao.writeToDatabase(table, "Bread", "anna", record), NoRoomForRecords) << left;
        EXPECT_THROW(dao.updateRecords(table, {{"Bread", {{"Temp", 2.0}}}}, "carl"), NoRoomForRecords) << left;
    }
    EXPECT_EQ(runSqlite3(file, "select Name, Temp, ChangedBy is null from DmRecipes"), "Bread|1.0|1");
    EXPECT_EQ(dao.deleteFromDatabase(table, "Bread"), std::optional<std::int32_t>{1});
    free = FREE_SPACE_RESERVE + 2000;
    dao.writeToDatabase(table, "Rolls", "anna", record);
    EXPECT_EQ(runSqlite3(file, "select Name from DmRecipes"), "Rolls");
}

// The definition store on its own, on a real file.
struct DefinitionStoreTest : ::testing::Test {
    TempDirectory folder;
    std::shared_ptr<TagValueStore> values = std::make_shared<TagValueStore>();
    SQLiteDataManagementDAO dao{pathProvider(folder.path(), "p"), values};
    std::filesystem::path const file = folder / "p" / "data-management.db";
};

TEST_F(DefinitionStoreTest, TheSameDefinitionsAgainWriteNothingInAnyOrder) {
    auto orders = definition("O-1", "Orders", DataHeaderType::Order, {{"1_1_0", "Qty"}, {"1_2_0", "Lot"}});
    auto recipe = recipes();
    dao.setDataManagementDefinitions({recipe, orders});
    EXPECT_EQ(
        runSqlite3(file, "select id, name, headerType, checksum, fdaConform from DataManagementConfig order by id"),
        "O-1|Orders|Order|0|0\nR-1|Recipes|Default|0|0");
    EXPECT_EQ(runSqlite3(file, "select count(*) from DataManagementTagsConfig"), "5");

    auto const before = dao.getDatabase().getTotalChanges();
    std::reverse(orders.tags.begin(), orders.tags.end());
    orders.fdaConform.reset();
    dao.setDataManagementDefinitions({recipe, orders});
    dao.setDataManagementDefinitions({orders, recipe});
    EXPECT_EQ(dao.getDatabase().getTotalChanges(), before);
    // Records are found by name through one index per table.
    EXPECT_EQ(runSqlite3(file,
                         "select tbl_name from sqlite_master where type = 'index' and sql like '%(Name)' "
                         "order by 1"),
              "DmOrders\nDmRecipes");

    // A real change is stored; a definition no longer handed in stays.
    recipe.tags.push_back({"2_40_0", "Extra"});
    dao.setDataManagementDefinitions({recipe});
    EXPECT_EQ(runSqlite3(file, "select count(*) from DataManagementTagsConfig where configId = 'R-1'"), "4");
    EXPECT_EQ(runSqlite3(file, "select count(*) from DataManagementConfig"), "2");
}

TEST_F(DefinitionStoreTest, TheStoreKeepsWhatTheTablesFollowAndIdsAndNamesAreBound) {
    LogCapture log;
    auto recipe = recipes();
    dao.setDataManagementDefinitions({recipe});
    // A refused rename: the stored definition stays what the table follows.
    auto renamed = recipe;
    renamed.name = "Bad\"Name";
    auto quoted = definition("it's", "Quoted", DataHeaderType::Recipe, {{"1_1_0", "Qty"}});
    dao.setDataManagementDefinitions({renamed, quoted});
    EXPECT_EQ(runSqlite3(file, "select id, name from DataManagementConfig order by name"), "it's|Quoted\nR-1|Recipes");
    EXPECT_EQ(runSqlite3(file, "select configId from DataManagementTagsConfig where tagId = '1_1_0'"), "it's");
    dao.updateDataManagementDefinitions({quoted});
    dao.deleteDataManagementDefinitionDetails({"it's"});
    dao.deleteDataManagementDefinitions({"it's"});
    EXPECT_EQ(runSqlite3(file, "select count(*) from DataManagementConfig where id = 'it''s'"), "0");
    EXPECT_TRUE(dao.tableExists("DmRecipes"));
    EXPECT_FALSE(dao.tableExists("x' OR '1'='1"));
    // A quoted name that names no column is an error, never its own text.
    EXPECT_THROW(SQLite::Statement(dao.getDatabase(), R"(SELECT "NoSuchColumn" FROM "DmRecipes")"), SQLite::Exception);

    // A record name with a quote is a value like any other.
    values->setDefinitions({recipe});
    values->doUpdateValue("2_15", {TagFieldValue{0, 1.0}});
    auto const item = dao.writeToDatabase(recipe, "Mum's", "");
    ASSERT_TRUE(dao.getDmItem(recipe, "Mum's"));
    EXPECT_EQ(dao.getDmItem(recipe, "Mum's")->id, item.id);
    EXPECT_EQ(dao.deleteFromDatabase(recipe, "Mum's"), item.id);
    EXPECT_EQ(dao.getDmItem(recipe, item.id), DmItem{});
    EXPECT_TRUE(log.contains("getDmItem could not find id")) << log.dump();
}

// A table's statements are made once and kept: after its definition changes
// (a new column, a new table name, a checksum) or a caller hands in another
// definition of the same id, saves, loads and deletions still follow the
// table as it is now.
TEST_F(DefinitionStoreTest, SavesFollowTheTableAfterItsDefinitionChanges) {
    auto recipe = recipes();
    values->setDefinitions({recipe});
    values->doUpdateValue("2_15", {TagFieldValue{0, 21.5}});
    dao.setDataManagementDefinitions({recipe});
    auto const first = dao.writeToDatabase(recipe, "A", "anna");
    EXPECT_EQ(first.changeType, 0);

    recipe.tags.push_back({"2_40_0", "Extra"});
    recipe.name = "Formulas";
    recipe.checksum = true;
    values->setDefinitions({recipe});
    values->doUpdateValue("2_40", {TagFieldValue{0, 7.0}});
    dao.setDataManagementDefinitions({recipe});
    auto const second = dao.writeToDatabase(recipe, "B", "ben");
    auto const again = dao.writeToDatabase(recipe, "A", "carl");
    EXPECT_EQ(second.values.at("Extra"), TagValue(7.0));
    EXPECT_EQ(again.changeType, 1);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(runSqlite3(file, "select Name, Temp, Extra, ChangedBy, length(Checksum) from DmFormulas order by Name"),
              "A|21.5|7.0|carl|64\nB|21.5|7.0||64");

    // The same id, handed in without a new set of definitions.
    auto narrower = recipe;
    narrower.tags.pop_back();
    auto const third = dao.writeToDatabase(narrower, "C", "dora");
    EXPECT_FALSE(third.values.contains("Extra"));
    EXPECT_EQ(runSqlite3(file, "select quote(Extra), length(Checksum) from DmFormulas where Name = 'C'"), "NULL|64");
    EXPECT_EQ(dao.deleteFromDatabase(recipe, "B"), second.id);
    EXPECT_EQ(runSqlite3(file, "select Name from DmFormulas order by Name"), "A\nC");
}

// The index by which records are found by name is named so that no table
// can take its name, follows its table's renames, and replaces the index of
// the form before ("<table>_Name") in a database that has one.
TEST_F(DefinitionStoreTest, TheRecordNameIndexCannotTakeATableNameAndFollowsItsTable) {
    auto const mixes = definition("M", "Mixes", DataHeaderType::Default, {{"2_1_0", "Temp"}});
    auto const mixesName = definition("N", "Mixes_Name", DataHeaderType::Recipe, {{"2_1_0", "Temp"}});
    auto renamed = mixes;
    renamed.name = "Blends";
    struct Case {
        char const* what;
        std::vector<std::vector<DataManagementDefinition>> sets;
        char const* formerIndexes;  // made before the last set, as a database of the form before has them
        char const* indexes;
        char const* tables;
    };
    Case const cases[] = {
        {"a table named like the former index",
         {{mixes}, {mixes, mixesName}},
         "",
         "DmMixes\"Name|DmMixes\nDmMixes_Name\"Name|DmMixes_Name",
         "DmMixes\nDmMixes_Name"},
        {"a renamed table", {{mixes}, {renamed}}, "", "DmBlends\"Name|DmBlends", "DmBlends"},
        {"a database of the form before",
         {{mixes}, {mixes, mixesName}},
         "DROP INDEX \"DmMixes\"\"Name\"; CREATE INDEX DmMixes_Name ON DmMixes(Name);",
         "DmMixes\"Name|DmMixes\nDmMixes_Name\"Name|DmMixes_Name",
         "DmMixes\nDmMixes_Name"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory database;
        auto const path = database / "p" / "data-management.db";
        for (std::size_t i = 0; i < c.sets.size(); ++i) {
            if (i + 1 == c.sets.size() && *c.formerIndexes) runSqlite3(path, c.formerIndexes);
            // Each set as at a start: a store of its own on the same file.
            SQLiteDataManagementDAO store{pathProvider(database.path(), "p"), values};
            EXPECT_EQ(store.setDataManagementDefinitions(c.sets[i]), c.sets[i]);
        }
        EXPECT_EQ(runSqlite3(path,
                             "select name, tbl_name from sqlite_master where type = 'index' and name not like "
                             "'sqlite_%' order by 1"),
                  c.indexes);
        EXPECT_EQ(
            runSqlite3(path, "select name from sqlite_master where type = 'table' and name like 'Dm%' order by 1"),
            c.tables);
    }
}

// A row id beyond 32 bits (a row a tool inserted) is refused, never cut to
// the id of another row: saving, editing or deleting the record of that name
// fails and leaves every row as it was.
// The grids are handed what their cache holds, and no more is read: the
// newest records of every table within the bound, the tables taking turns
// by the bytes each took. Before, every record was read and handed over,
// and a table of large records listed after one of thousands of small ones
// then took all of the grids' room. Each table's records go oldest first,
// the order the grids take as their use; a table that cannot be read is
// left out with a line.
TEST_F(DefinitionStoreTest, TheGridsAreHandedTheNewestRecordsOfEveryTableWithinTheirBound) {
    LogCapture log;
    auto const settings = definition("S-1", "Settings", DataHeaderType::Default, {{"2_8_0", "Setpoint"}});
    auto const notes = definition("N-1", "Notes", DataHeaderType::Default, {{"3_11_0", "Note"}});
    auto const missing = definition("M-1", "Missing", DataHeaderType::Default, {{"2_9_0", "Level"}});
    dao.setDataManagementDefinitions({settings, notes});
    std::int32_t const smallRecords = 3000, largeRecords = 40;
    std::size_t const noteBytes = 64 * 1024;
    auto const rows = [](std::int32_t count) {
        return "with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(count) +
               ") ";
    };
    runSqlite3(file, rows(smallRecords) + "insert into DmSettings (Name, Setpoint) select 'S' || i, i from n;" +
                         rows(largeRecords) + "insert into DmNotes (Name, Note) select 'N' || i, printf('%.*c', " +
                         std::to_string(noteBytes) + ", 'n') from n");

    struct Case {
        char const* name;
        std::size_t bound;
    };
    for (auto const& [name, bound] : std::vector<Case>{{"a bound of 1 MiB", 1024 * 1024},
                                                       {"a bound of 100 KiB", 100 * 1024},
                                                       {"a bound that holds every record", 64 * 1024 * 1024}}) {
        auto const items = dao.newestDmItems({settings, missing, notes}, bound);
        std::map<std::string, std::vector<std::int32_t>> listed;
        std::map<std::string, std::size_t> held;
        for (auto const& item : items) {
            listed[item.dmId].push_back(item.id);
            held[item.dmId] += recordGridBytes(item);
        }
        EXPECT_EQ(listed.count("M-1"), 0u) << name;
        ASSERT_EQ(listed.size(), 2u) << name << ": both tables have their share";
        std::size_t total = 0;
        for (auto const& [table, ids] : listed) {
            auto const newest = table == "S-1" ? smallRecords : largeRecords;
            std::vector<std::int32_t> expected(ids.size());
            std::iota(expected.begin(), expected.end(), newest - static_cast<std::int32_t>(ids.size()) + 1);
            EXPECT_EQ(ids, expected) << name << ", " << table << ": its newest, oldest first";
            total += held[table];
        }
        EXPECT_LE(total, bound) << name;
        if (bound < 64 * 1024 * 1024) {
            // Filled: the small records took what the large ones left, and
            // each table has at least half the bound less one large record.
            EXPECT_GT(total + 2 * 1024, bound) << name;
            for (auto const& [table, bytes] : held)
                EXPECT_GE(bytes + noteBytes + 1024, bound / 2) << name << ", " << table;
        } else {
            EXPECT_EQ(items.size(), static_cast<std::size_t>(smallRecords + largeRecords)) << name;
        }
    }
    EXPECT_TRUE(log.contains("Couldn't read the records of 'Missing'")) << log.dump();
    // The bound's cut is said, with the tables whose older records stay in
    // the database only.
    EXPECT_TRUE(log.contains("the older records of \"Settings\", \"Notes\" stay in the database only") ||
                log.contains("the older records of \"Notes\", \"Settings\" stay in the database only"))
        << log.dump();
}

TEST_F(DefinitionStoreTest, ARowIdBeyond32BitsIsRefusedNotCutToAnotherRow) {
    auto const recipe = recipes();
    values->setDefinitions({recipe});
    values->doUpdateValue("2_15", {TagFieldValue{0, 9.0}});
    dao.setDataManagementDefinitions({recipe});
    runSqlite3(file, "insert into DmRecipes (Id, Name, Temp) values (705032704, 'other', 1), (5000000000, 'big', 2)");
    struct Case {
        char const* what;
        std::function<void()> call;
    };
    Case const cases[] = {
        {"save", [&] { dao.writeToDatabase(recipe, "big", "anna"); }},
        {"edit",
         [&] {
             dao.updateRecords(recipe, {{"big", {{"Temp", 3.0}}}}, "anna");
         }},
        {"delete", [&] { dao.deleteFromDatabase(recipe, "big"); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(c.call(), std::out_of_range);
        EXPECT_EQ(runSqlite3(file, "select Id, Name, Temp, ChangedBy is null from DmRecipes order by Id"),
                  "705032704|other|1.0|1\n5000000000|big|2.0|1");
    }
}

// A definition without id, or a NoHeader one with a checksum (its kind has
// no Checksum column to hold it), is refused with a line naming it.
TEST_F(DataManagementServiceTest, ARefusedDefinitionIsLoggedByNameAndTheOthersGoOn) {
    service->start({});
    auto nameless = recipes();
    nameless.id.clear();
    nameless.name = "Nameless";
    auto const checkedNoHeader =
        definition("N-1", "Checked", DataHeaderType::NoHeader, {{"2_15_0", "Temp"}}, /*checksum=*/true);
    // NoHeader tables take their definition's name as table name.
    auto const onRecipes = definition("N-2", "dmRECIPES", DataHeaderType::NoHeader, {{"2_15_0", "Temp"}});
    auto const onStore = definition("N-3", "DataManagementTagsConfig", DataHeaderType::NoHeader, {{"2_15_0", "T"}});
    // Columns that are one column to SQLite.
    auto const onHeader = definition("N-4", "OnHeader", DataHeaderType::Default, {{"2_15_0", "checksum"}});
    auto const twoCases =
        definition("N-5", "TwoCases", DataHeaderType::Default, {{"2_15_0", "Speed"}, {"2_16_0", "speed"}});
    // One tag in two columns: the store keeps one row per table and tag, and
    // the second failed the store of every table.
    auto const oneTagTwice =
        definition("N-6", "OneTagTwice", DataHeaderType::Default, {{"2_15_0", "Speed"}, {"2_15_0", "Again"}});
    for (auto const& refused : {nameless, checkedNoHeader, onRecipes, onStore, onHeader, twoCases, oneTagTwice}) {
        SCOPED_TRACE(refused.name);
        LogCapture log;
        calls(webserver).clear();
        service->setDataManagementDefinitions({recipes(), refused});
        service->writeToDatabase("R-1", "Bread", "");
        service->setDataManagementDefinitions({recipes(), refused});
        drain();
        EXPECT_EQ(log.count("Refused record table '" + refused.name + "'"), 2u) << log.dump();
        EXPECT_EQ(runSqlite3(file, "select id from DataManagementConfig"), "R-1");
        auto const [items, definitions] =
            calls(webserver).lastArguments<std::vector<DmItem>, std::vector<DataManagementDefinition>>(
                "dataManagementInitialized");
        EXPECT_EQ(items.size(), 1u);
        EXPECT_EQ(definitions, std::vector<DataManagementDefinition>{recipes()});
    }
}

TEST(TagValueStoreTest, KeepsUsedElementsAndAnswersEachTableByItsColumns) {
    TagValueStore store;
    auto const first = definition("D1", "A", DataHeaderType::Default, {{"2_15_0", "Temp"}, {"1_3_0", "Run"}});
    auto const second = definition("D2", "B", DataHeaderType::Default, {{"2_15_0", "T"}});
    // Two elements bound to one column: the later element wins.
    auto const shared = definition("D3", "C", DataHeaderType::Default, {{"2_15_1", "Both"}, {"2_15_0", "Both"}});
    store.setDefinitions({first, second, shared});
    store.doUpdateValue("2_15", {TagFieldValue{0, 4.0}, TagFieldValue{1, 5.0}});
    store.doUpdateValue("9_9", {TagFieldValue{0, 1.0}});
    EXPECT_EQ(store.getCurrentValuesWithDbColumnNames("D1"), (std::map<std::string, TagValue>{{"Temp", 4.0}}));
    EXPECT_EQ(store.getCurrentValuesWithDbColumnNames("D2"), (std::map<std::string, TagValue>{{"T", 4.0}}));
    EXPECT_EQ(store.getCurrentValuesWithDbColumnNames("D3"), (std::map<std::string, TagValue>{{"Both", 5.0}}));
    EXPECT_TRUE(store.getCurrentValuesWithDbColumnNames("nope").empty());
    EXPECT_EQ(store.getTagIdForColumn("D1", "Run"), "1_3_0");
    EXPECT_EQ(store.getTagIdForColumn("D1", "Name"), std::nullopt);

    // An element no longer used keeps its value for when it comes back.
    store.setDefinitions({second});
    store.doUpdateValue("2_15", {TagFieldValue{0, TagValue()}});
    EXPECT_FALSE(store.getCurrentValuesWithDbColumnNames("D2").at("T").hasValue);
    store.setDefinitions({first});
    store.doUpdateValue("1_3", {TagFieldValue{0, true}});
    EXPECT_EQ(store.getCurrentValuesWithDbColumnNames("D1").size(), 2u);
}

// The record grids' edit route checks column names against this list.
TEST(HeaderColumnNames, AreTheColumnsEveryTableOfTheKindHas) {
    for (auto const kind :
         {DataHeaderType::Default, DataHeaderType::Order, DataHeaderType::Recipe, DataHeaderType::NoHeader}) {
        std::vector<std::string> made;
        for (auto const& column : DmTableCreatorHelper::HeaderColumns(definition("d", "T", kind, {}))) {
            made.push_back(column.name);
        }
        auto const& listed = dmHeaderColumnNames(kind);
        EXPECT_EQ(made, std::vector<std::string>(listed.begin(), listed.end()));
    }
}

}  // namespace
}  // namespace OstrelIot::DataManagement
