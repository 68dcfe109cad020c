#include "AlertNotifierFixture.hpp"

#include "AlertDatabaseSchema.hpp"

#include "ostrel/core/AlertBounds.hpp"
#include "ostrel/core/DiskReserve.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/TextCut.hpp"
#include "ostrel/sqlite/DatabaseByteBound.hpp"

#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/FileSyncs.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>

using namespace OstrelIot;
using namespace OstrelIot::AlertNotifier;
using namespace OstrelIot::AlertNotifier::Testing;

namespace {

// While it lives no write of this process may grow a file, as on a full
// disk. The database's write-ahead log is emptied first, so that the next
// commit has to grow it and fails, losing its transaction.
class FullDisk {
public:
    explicit FullDisk(std::filesystem::path const& database) {
        SQLite::Database(database.string(), SQLite::OPEN_READWRITE).exec("PRAGMA wal_checkpoint(TRUNCATE)");
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previousLimit);
        auto full = previousLimit;
        full.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &full);
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &previousLimit);
        std::signal(SIGXFSZ, previousHandler);
    }
    FullDisk(FullDisk const&) = delete;
    FullDisk& operator=(FullDisk const&) = delete;

private:
    rlimit previousLimit{};
    void (*previousHandler)(int) = nullptr;
};

TagDefinition namedTag(std::string id, std::string name) {
    TagDefinition made;
    made.id = std::move(id);
    made.name = std::move(name);
    return made;
}

std::optional<Alert> current(std::vector<Alert> const& alerts, std::uint64_t definitionNumber) {
    for (auto const& alert : alerts) {
        if (alert.definitionNumber == definitionNumber) return alert;
    }
    return std::nullopt;
}

TEST_F(AlertNotifierTest, ATagCrossingItsLimitRaisesAStoredAlertAndReportsItOnceDurable) {
    auto definition = levelAlarm(1);
    definition.messageDisplayTag = "display_0";
    core->setAlertDefinitions({definition});
    webCalls().clear();

    level(1, 12, T0 + 5ms);

    auto const stored = dao->getAll();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first.creationTime, T0 + 5ms);
    EXPECT_EQ(alertEvents(), (std::vector<std::string>{"onAlertUpdated", "onActiveAlertsUpdated"}));
    auto const created = lastUpdate();
    EXPECT_EQ(created.type, 1);
    EXPECT_EQ(created.alert.id, stored[0].first.id);
    EXPECT_EQ(created.alert.texts, definition.texts);
    EXPECT_EQ(created.alert.group4, "g4");
    EXPECT_EQ(lastActiveList().size(), 1u);
    auto const [tagId, value, index, session] =
        tagCalls().lastArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>("writeTag");
    EXPECT_EQ(tagId, "display");
    EXPECT_EQ(value, TagValue(true));

    // Same value, new timestamp: nothing. Below the limit: it ends.
    webCalls().clear();
    level(1, 12, T0 + 9ms);
    EXPECT_TRUE(alertEvents().empty());
    level(1, 3, T0 + 20ms);
    EXPECT_EQ(alertEvents(), (std::vector<std::string>{"onAlertUpdated", "onActiveAlertsUpdated"}));
    EXPECT_EQ(lastUpdate().type, 3);
    EXPECT_EQ(lastUpdate().alert.goneTime, T0 + 20ms);
    EXPECT_TRUE(core->getAllCurrentAlarms().empty());
    EXPECT_EQ(dao->getAll()[0].first.goneTime, T0 + 20ms);
}

TEST_F(AlertNotifierTest, OneBatchStoresAllItsAlertsAndPublishesTheActiveListOnce) {
    core->setAlertDefinitions({levelAlarm(1), levelAlarm(2), levelAlarm(3)});
    webCalls().clear();
    core->onTagsUpdated(batch({element("t1", "t1", 11.0), element("t2", "t2", 12.0), element("t3", "t3", 13.0)}));
    EXPECT_EQ(dao->getAll().size(), 3u);
    EXPECT_EQ(alertEvents(), (std::vector<std::string>{"onAlertUpdated", "onAlertUpdated", "onAlertUpdated",
                                                       "onActiveAlertsUpdated"}));
    EXPECT_EQ(lastActiveList().size(), 3u);
}

TEST_F(AlertNotifierTest, SnapshotAfterNewDefinitionsEvaluatesEveryDefinitionOnce) {
    tagsRead(std::vector<Tag>{Tag{"t1", "t1", {TagFieldValue{0, 50.0, T0, TagState::OK}}},
                              Tag{"t2", "t2", {TagFieldValue{0, 1.0, T0, TagState::OK}}}});
    core->setAlertDefinitions({levelAlarm(1), levelAlarm(2)});
    auto const alerts = core->getActiveAlarms();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].definitionNumber, 1u);
}

// The operator's reactions and the trigger, per acknowledgement kind: the
// state after each step, "ended" when the alert left the current alerts.
struct Step {
    char what;  // 'a' acknowledge, 'c' comment, 'g' trigger gone, 'r' reset (gone request)
    std::optional<AlertState> after;
};
struct KindCase {
    ActiveType kind;
    std::vector<Step> steps;
};

TEST_F(AlertNotifierTest, AcknowledgeCommentAndGoneEndAlertsPerKind) {
    using enum AlertState;
    std::vector<KindCase> const cases{
        {ActiveType::NoAcknowledgement, {{'a', ActiveAcknowledged}, {'g', std::nullopt}}},
        {ActiveType::NoAcknowledgement, {{'g', std::nullopt}}},
        {ActiveType::AcknowledgementAndTrigger, {{'g', GoneUnacknowledged}, {'a', std::nullopt}}},
        {ActiveType::AcknowledgementAndTrigger, {{'a', ActiveAcknowledged}, {'g', std::nullopt}}},
        {ActiveType::Acknowledgement, {{'a', std::nullopt}}},
        {ActiveType::Acknowledgement, {{'g', GoneUnacknowledged}, {'a', std::nullopt}}},
        {ActiveType::Comment, {{'c', ActiveCommented}, {'g', std::nullopt}}},
        {ActiveType::Comment, {{'g', GoneUnacknowledgedUncommented}, {'c', std::nullopt}}},
        {ActiveType::Comment, {{'a', ActiveAcknowledged}, {'g', GoneUncommented}, {'c', std::nullopt}}},
        {ActiveType::Comment, {{'r', GoneUnacknowledgedUncommented}, {'a', GoneUncommented}, {'c', std::nullopt}}},
    };
    std::uint64_t number = 0;
    std::vector<AlertDefinition> definitions;
    for (auto const& c : cases) definitions.push_back(levelAlarm(++number, c.kind));
    core->setAlertDefinitions(definitions);
    number = 0;
    for (auto const& c : cases) {
        ++number;
        SCOPED_TRACE(testing::Message() << "case " << number);
        level(number, 20);
        auto const raised = current(core->getAllCurrentAlarms(), number);
        ASSERT_TRUE(raised);
        AlertRequest const request{static_cast<std::uint32_t>(number), static_cast<std::uint32_t>(raised->id)};
        for (auto const& step : c.steps) {
            switch (step.what) {
                case 'a': core->acknowledge({request}, std::nullopt); break;
                case 'c': core->acknowledge({request}, std::string("checked the pump")); break;
                case 'g': level(number, 0); break;
                default: core->setGone({request}); break;
            }
            auto const now = current(core->getAllCurrentAlarms(), number);
            ASSERT_EQ(now.has_value(), step.after.has_value()) << "after step " << step.what;
            if (now) {
                EXPECT_EQ(now->state, *step.after) << "after step " << step.what;
            }
        }
        // The database tells the same story: ended alerts have a gone time.
        for (auto const& [alert, values] : dao->getAll()) {
            if (alert.id == raised->id) {
                EXPECT_TRUE(alert.goneTime.has_value());
            }
        }
        // Its end is reported once, with the gone time it has.
        std::vector<AlertUpdate> ends;
        for (auto const& [update] : webCalls().allArguments<AlertUpdate>("onAlertUpdated")) {
            if (update.alert.id == raised->id && update.type == 3) ends.push_back(update);
        }
        ASSERT_EQ(ends.size(), 1u) << "ended reports";
        EXPECT_TRUE(ends.front().alert.goneTime.has_value());
    }
}

// A new alert comes when its trigger comes: an operator who ends an alert
// while its trigger holds (an acknowledgement ends one of the
// "Acknowledgement" kind, a reset any kind) raises no new one with the next
// value that keeps the trigger holding; once the trigger has gone (past the
// other limit of a hysteresis trigger) and comes again, one comes.
TEST_F(AlertNotifierTest, AnAlertEndedWhileItsTriggerHoldsComesAgainOnlyWithTheTriggersNextComing) {
    struct Case {
        ActiveType kind;
        char what;  // 'a' acknowledge, 'r' reset (gone request)
    };
    std::vector<Case> const cases{{ActiveType::Acknowledgement, 'a'},
                                  {ActiveType::NoAcknowledgement, 'r'},
                                  {ActiveType::AcknowledgementAndTrigger, 'r'}};
    std::vector<AlertDefinition> definitions;
    std::uint64_t number = 0;
    for (auto const& c : cases) definitions.push_back(levelAlarm(++number, c.kind));
    core->setAlertDefinitions(definitions);
    auto const raisedOf = [&](std::uint64_t definition) {
        int count = 0;
        for (auto const& [alert, values] : dao->getAll()) count += alert.definitionNumber == definition ? 1 : 0;
        return count;
    };
    number = 0;
    for (auto const& c : cases) {
        ++number;
        SCOPED_TRACE(testing::Message() << "case " << number);
        level(number, 20, T0);
        auto const raised = current(core->getAllCurrentAlarms(), number);
        ASSERT_TRUE(raised);
        AlertRequest const request{static_cast<std::uint32_t>(number), static_cast<std::uint32_t>(raised->id)};
        if (c.what == 'a') {
            core->acknowledge({request}, std::nullopt);
        } else {
            core->acknowledge({request}, std::nullopt);
            core->setGone({request});
        }
        ASSERT_FALSE(current(core->getAllCurrentAlarms(), number)) << "the operator ended it";
        level(number, 25, T0 + 1s);
        level(number, 30, T0 + 2s);
        EXPECT_FALSE(current(core->getAllCurrentAlarms(), number)) << "no new alert while the trigger holds";
        EXPECT_EQ(raisedOf(number), 1);
        level(number, 0, T0 + 3s);
        level(number, 20, T0 + 4s);
        EXPECT_TRUE(current(core->getAllCurrentAlarms(), number)) << "the trigger came again";
        EXPECT_EQ(raisedOf(number), 2);
    }
}

// A key names an alert by its definition's Number and its own Instance. A
// key whose Number is another definition's (here that of a definition with
// a current alert of its own) is refused whole: neither the alert's row nor
// either alert in memory changes, and the alert still ends with its trigger.
TEST_F(AlertNotifierTest, AKeyWhoseNumberIsNotItsAlertsDefinitionIsRefused) {
    struct Case {
        char what;  // 'a' acknowledge, 'c' comment, 'r' reset (gone request)
        char const* refusal;
    };
    std::vector<Case> const cases{{'a', "Refused to acknowledge 1 alert(s)"},
                                  {'c', "Refused to comment 1 alert(s)"},
                                  {'r', "Refused to reset 1 alert(s)"}};
    std::vector<AlertDefinition> definitions;
    for (std::uint64_t number = 1; number <= 2 * cases.size(); ++number) definitions.push_back(levelAlarm(number));
    core->setAlertDefinitions(definitions);
    std::uint64_t number = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const own = number;
        auto const other = number + 1;
        number += 2;
        level(own, 20);
        level(other, 20);
        auto const raised = current(core->getAllCurrentAlarms(), own);
        ASSERT_TRUE(raised);
        AlertRequest const wrong{static_cast<std::uint32_t>(other), static_cast<std::uint32_t>(raised->id)};
        OstrelIot::Testing::LogCapture log;
        switch (c.what) {
            case 'a': core->acknowledge({wrong}, std::nullopt); break;
            case 'c': core->acknowledge({wrong}, std::string("checked the pump")); break;
            default: core->setGone({wrong}); break;
        }
        EXPECT_TRUE(log.contains(c.refusal)) << log.dump();
        for (auto const definition : {own, other}) {
            auto const now = current(core->getAllCurrentAlarms(), definition);
            ASSERT_TRUE(now) << "definition " << definition;
            EXPECT_EQ(now->state, AlertState::Active) << "definition " << definition;
        }
        for (auto const& [alert, values] : dao->getAll()) {
            if (alert.id != raised->id) continue;
            EXPECT_FALSE(alert.acknowledgeTime.has_value());
            EXPECT_FALSE(alert.goneTime.has_value());
            EXPECT_EQ(alert.comment, "");
        }
        // The trigger still ends the alert, and a new one can come.
        level(own, 0);
        EXPECT_FALSE(current(core->getAllCurrentAlarms(), own)) << "ended with its trigger";
        level(own, 20);
        EXPECT_TRUE(current(core->getAllCurrentAlarms(), own)) << "a new alert of the definition";
    }
}

// An operator's request is told what became of it once, after the rows it
// changed are committed (another connection reads them then), or with the
// refusal naming the keys the notifier did not act on. A request with a
// good and a refused key changes the good one and is refused.
TEST_F(AlertNotifierTest, AChangeIsToldOnceItIsStoredOrWithWhatWasRefused) {
    struct Case {
        char what;  // 'a' acknowledge, 'c' comment, 'r' reset (gone request)
        ActiveType kind;
        char key;      // 'o' its own key, 'n' another Number, 'u' no such alert, 'd' already done, 'm' own and unknown
        bool trigger;  // whether the trigger still holds when the request comes
        std::string refusal;  // held by the refusal; empty when done
        std::string row;      // acknowledged|gone|comment of the alert when told
    };
    std::vector<Case> const cases{
        {'a', ActiveType::NoAcknowledgement, 'o', true, "", "1|0|"},
        {'c', ActiveType::Comment, 'o', true, "", "1|0|checked"},
        {'r', ActiveType::NoAcknowledgement, 'o', true, "", "0|1|"},
        {'a', ActiveType::Acknowledgement, 'o', true, "", "1|1|"},
        {'a', ActiveType::NoAcknowledgement, 'n', true, "its Number is not the definition of its Instance", "0|0|"},
        {'r', ActiveType::NoAcknowledgement, 'n', true, "its Number is not the definition of its Instance", "0|0|"},
        {'c', ActiveType::Comment, 'u', true, "Instance 4000000000: no such alert", "0|0|"},
        {'a', ActiveType::NoAcknowledgement, 'd', true, "already acknowledged", "1|0|"},
        {'r', ActiveType::AcknowledgementAndTrigger, 'd', false, "already gone", "0|1|"},
        {'a', ActiveType::NoAcknowledgement, 'm', true, "Refused to acknowledge 1 of 2 alert(s)", "1|0|"},
        // The comment a Comment alert ended with (or will end with) stays:
        // the grid shows one comment. Of other kinds a later one replaces it.
        {'c', ActiveType::Comment, 'd', false, "already commented", "1|1|checked"},
        {'c', ActiveType::Comment, 'd', true, "already commented", "1|0|checked"},
        {'c', ActiveType::NoAcknowledgement, 'd', true, "", "1|0|checked"},
    };
    std::vector<AlertDefinition> definitions;
    for (std::uint64_t number = 1; number <= cases.size(); ++number) {
        definitions.push_back(levelAlarm(number, cases[number - 1].kind));
    }
    core->setAlertDefinitions(definitions);
    SQLite::Database other((folder.path() / "alert-logger.db").string(), SQLite::OPEN_READONLY);
    std::uint64_t number = 0;
    for (auto const& c : cases) {
        ++number;
        SCOPED_TRACE(testing::Message() << "case " << number);
        level(number, 20);
        if (!c.trigger) level(number, 0);
        auto const raised = current(core->getAllCurrentAlarms(), number);
        ASSERT_TRUE(raised);
        auto const id = static_cast<std::uint32_t>(raised->id);
        auto const change = [&](std::vector<AlertRequest> const& keys, IAlertService::Changed const& done) {
            switch (c.what) {
                case 'a': core->acknowledge(keys, std::nullopt, done); break;
                case 'c': core->acknowledge(keys, std::string("checked"), done); break;
                default: core->setGone(keys, done); break;
            }
        };
        std::vector<AlertRequest> keys{{static_cast<std::uint32_t>(number), id}};
        if (c.key == 'n') keys = {{static_cast<std::uint32_t>(number + 100), id}};
        if (c.key == 'u') keys = {{static_cast<std::uint32_t>(number), 4'000'000'000u}};
        if (c.key == 'm') keys.push_back({static_cast<std::uint32_t>(number), 4'000'000'000u});
        if (c.key == 'd') change(keys, {});
        // Told once the change is synced, on the log's syncing thread (the
        // core has no loop here).
        std::mutex toldMutex;
        std::vector<std::pair<std::string, std::string>> told;  // refusal, row
        change(keys, [&](IAlertService::Outcome const& outcome) {
            SQLite::Statement row(
                other,
                "SELECT acknowledgeTime IS NOT NULL, goneTime IS NOT NULL, comment FROM notifications "
                "WHERE id = ?");
            row.bind(1, static_cast<std::int64_t>(id));
            EXPECT_TRUE(row.executeStep());
            std::lock_guard lock(toldMutex);
            told.emplace_back(outcome.refusal, fmt::format("{}|{}|{}", row.getColumn(0).getInt(),
                                                           row.getColumn(1).getInt(), row.getColumn(2).getString()));
        });
        ASSERT_TRUE(OstrelIot::Testing::eventually([&] {
            std::lock_guard lock(toldMutex);
            return !told.empty();
        }));
        std::lock_guard lock(toldMutex);
        ASSERT_EQ(told.size(), 1u) << "told once";
        auto const& [refusal, row] = told.front();
        if (c.refusal.empty()) {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
        }
        EXPECT_EQ(row, c.row);
    }
}

// An operator's change is committed on the loop without a sync and told
// once the sync behind it has ended, on the loop: while that sync is held
// the loop goes on with other work and the answer waits.
TEST_F(AlertNotifierTest, AChangeIsToldAfterItsSyncWhileTheLoopGoesOn) {
    // Counts and holds the syncs of the connections opened from here on.
    OstrelIot::Testing::FileSyncs syncs;
    auto const loop = std::make_shared<ServiceAsioHandler>(ServiceName{"alert-notifier"});
    core.reset();
    core = build(loop);
    std::shared_ptr<void> const stopLoop(nullptr, [&](void*) { loop->stop(); });
    loop->callInContextReturn<bool>([&] {
        core->setAlertDefinitions({levelAlarm(1, ActiveType::Acknowledgement)});
        level(1, 20, T0);
        return true;
    });
    auto const raised =
        loop->callInContextReturn<std::optional<Alert>>([&] { return current(core->getAllCurrentAlarms(), 1); });
    ASSERT_TRUE(raised);
    struct Told {
        std::string refusal;
        bool afterRelease = false;
        bool onLoop = false;
    };
    std::mutex mutex;
    std::vector<Told> told;
    std::atomic<bool> released{false};
    syncs.hold("alert-logger.db-wal");
    loop->callInContext([&] {
        core->acknowledge({AlertRequest{1, static_cast<std::uint32_t>(raised->id)}}, std::nullopt,
                          [&](IAlertService::Outcome const& outcome) {
                              std::lock_guard lock(mutex);
                              told.push_back({outcome.refusal, released.load(), loop->runsInThisThread()});
                          });
    });
    bool const held = OstrelIot::Testing::eventually([&] { return syncs.held() > 0; });
    std::atomic<bool> otherWork{false};
    loop->callInContext([&] { otherWork = true; });
    bool const loopWentOn = OstrelIot::Testing::eventually([&] { return otherWork.load(); });
    std::size_t toldWhileHeld = 0;
    {
        std::lock_guard lock(mutex);
        toldWhileHeld = told.size();
    }
    released = true;
    syncs.release();
    EXPECT_TRUE(held);
    EXPECT_TRUE(loopWentOn) << "the loop waited for the sync";
    EXPECT_EQ(toldWhileHeld, 0u);
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] {
        std::lock_guard lock(mutex);
        return !told.empty();
    }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].refusal, "");
    EXPECT_TRUE(told[0].afterRelease);
    EXPECT_TRUE(told[0].onLoop);
}

// A change whose sync is still held when the service stops is told all the
// same: the stop's last sync answers it with its true result once the sync
// has ended, after the loop has gone, rather than drop it with the loop.
TEST_F(AlertNotifierTest, AChangeWhoseSyncIsPendingAtTheStopIsToldAfterThatSync) {
    OstrelIot::Testing::FileSyncs syncs;
    auto const loop = std::make_shared<ServiceAsioHandler>(ServiceName{"alert-notifier"});
    core.reset();
    core = build(loop);
    loop->callInContextReturn<bool>([&] {
        core->setAlertDefinitions({levelAlarm(1, ActiveType::Acknowledgement)});
        level(1, 20, T0);
        return true;
    });
    auto const raised =
        loop->callInContextReturn<std::optional<Alert>>([&] { return current(core->getAllCurrentAlarms(), 1); });
    ASSERT_TRUE(raised);
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> told;  // refusal, told after the sync was let go
    std::atomic<bool> released{false};
    std::atomic<bool> asked{false};
    syncs.hold("alert-logger.db-wal");
    loop->callInContext([&] {
        core->acknowledge({AlertRequest{1, static_cast<std::uint32_t>(raised->id)}}, std::nullopt,
                          [&](IAlertService::Outcome const& outcome) {
                              std::lock_guard lock(mutex);
                              told.emplace_back(outcome.refusal, released.load());
                          });
        asked = true;
    });
    // The held sync may be an earlier one: the stop comes once the
    // acknowledgement has run, or it would meet it unrun.
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return syncs.held() > 0 && asked.load(); }));
    // As the service's stop does it: the loop ends, then its core goes,
    // and with it the log's checkpointer, whose last sync is the held one.
    auto stopping = std::async(std::launch::async, [&] {
        loop->stop();
        core.reset();
        dao.reset();
    });
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return loop->stopped(); }));
    released = true;
    syncs.release();
    stopping.get();
    std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 1u) << "the stop dropped the answer";
    EXPECT_EQ(told[0].first, "");
    EXPECT_TRUE(told[0].second);
    // What was told is in the log.
    SQLite::Database log((folder.path() / "alert-logger.db").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(log.execAndGet("SELECT COUNT(*) FROM notifications WHERE acknowledgeTime IS NOT NULL").getInt(), 1);
}

// One change of a tag that feeds the triggers of many definitions raises
// their alerts over several turns of the loop, not in one, whether the turn
// ends with its time or with the bytes of its reports: the loop's other work
// runs between, and a batch that comes meanwhile waits for the rest, so that
// a change back ends every alert the first one raised.
TEST_F(AlertNotifierTest, ATagRaisingManyAlertsLeavesTheLoopBetweenTurnsAndKeepsTheOrder) {
    constexpr std::size_t count = 50;
    std::vector<AlertDefinition> definitions;
    for (std::uint64_t number = 1; number <= count; ++number) {
        auto definition = levelAlarm(number);
        definition.triggerParameters[0].tagId = "t1_0";
        definitions.push_back(definition);
    }
    struct Case {
        char const* what;
        std::chrono::steady_clock::duration turn;
        std::size_t reportBytes;
    };
    // Each ends a turn after one evaluation.
    Case const cases[] = {
        {"the time", std::chrono::steady_clock::duration::zero(), TURN_REPORT_BYTES},
        {"the reports' bytes", std::chrono::hours(1), 1},
    };
    for (auto const& turnEnds : cases) {
        SCOPED_TRACE(turnEnds.what);
        evaluationTurn = turnEnds.turn;
        turnReportBytes = turnEnds.reportBytes;
        auto const loop = std::make_shared<ServiceAsioHandler>(ServiceName{"alert-notifier"});
        core.reset();
        core = build(loop);
        std::shared_ptr<void> const stopLoop(nullptr, [&](void*) { loop->stop(); });
        loop->callInContextReturn<bool>([&] {
            core->setAlertDefinitions(definitions);
            return true;
        });
        auto const ended = [&] {
            return loop->callInContextReturn<std::size_t>([&] {
                auto const all = core->getAllAlarms();
                return static_cast<std::size_t>(std::count_if(
                    all.begin(), all.end(), [](Alert const& alert) { return alert.state == AlertState::Ended; }));
            });
        };
        auto const before = ended();
        std::atomic<std::size_t> raisedBetween{0};
        loop->callInContext([&] {
            core->onTagsUpdated(batch({element("t1", "t1", 20.0, T0)}));
            loop->callInContext([&] {
                raisedBetween = currentAlerts->alertCount();
                core->onTagsUpdated(batch({element("t1", "t1", 0.0, T0 + 1s)}));
            });
        });
        ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return ended() == before + count; })) << ended();
        EXPECT_LT(raisedBetween.load(), count) << "one turn raised every alert";
        EXPECT_EQ(loop->callInContextReturn<std::size_t>([&] { return currentAlerts->alertCount(); }), 0u);
        loop->stop();
    }
}

// A comment is stored with every alert it names, shown in every grid row
// and repeated in every export: past 4 KiB it is refused as a whole, and
// neither the comment nor its acknowledgement happens. An empty comment is
// no comment and is refused the same way, for either kind that a comment
// ends: the alert list and the alert database keep the alert as it was.
TEST_F(AlertNotifierTest, ACommentPast4KiBOrEmptyIsRefusedAndChangesNothing) {
    struct Case {
        std::uint64_t number;
        ActiveType kind;
        std::size_t bytes;
        char const* line;
    };
    std::vector<Case> const cases{
        {1, ActiveType::Comment, MAX_ALERT_COMMENT_BYTES + 1,
         "alert-notifier: Refused a comment of 4097 bytes for 1 alert(s): at most 4096 bytes"},
        {2, ActiveType::Comment, 0, "alert-notifier: Refused an empty comment for 1 alert(s)"},
        {3, ActiveType::Acknowledgement, 0, "alert-notifier: Refused an empty comment for 1 alert(s)"}};
    std::vector<AlertDefinition> definitions;
    for (auto const& c : cases) definitions.push_back(levelAlarm(c.number, c.kind));
    core->setAlertDefinitions(definitions);
    for (auto const& [number, kind, bytes, line] : cases) {
        SCOPED_TRACE(number);
        level(number, 20);
        auto const raised = current(core->getAllCurrentAlarms(), number);
        ASSERT_TRUE(raised);
        AlertRequest const request{static_cast<std::uint32_t>(number), static_cast<std::uint32_t>(raised->id)};
        OstrelIot::Testing::LogCapture log;
        core->acknowledge({request}, std::string(bytes, 'c'));
        EXPECT_TRUE(log.contains(line)) << log.dump();
        auto const after = current(core->getAllCurrentAlarms(), number);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state, AlertState::Active);
        EXPECT_TRUE(after->comment.empty());
        EXPECT_FALSE(after->acknowledgeTime);
        for (auto const& [alert, values] : dao->getAll()) {
            if (alert.id != raised->id) continue;
            EXPECT_TRUE(alert.comment.empty());
            EXPECT_FALSE(alert.acknowledgeTime);
        }

        core->acknowledge({request}, std::string(MAX_ALERT_COMMENT_BYTES, 'c'));
        if (kind == ActiveType::Comment) {
            EXPECT_EQ(current(core->getAllCurrentAlarms(), number)->comment.size(), MAX_ALERT_COMMENT_BYTES);
        } else {
            EXPECT_FALSE(current(core->getAllCurrentAlarms(), number)) << "a comment acknowledges, which ends it";
        }
    }
}

TEST_F(AlertNotifierTest, AcknowledgementTagAcknowledgesTheNewestAndWritesTheStateTag) {
    auto definition = levelAlarm(1, ActiveType::AcknowledgementAndTrigger);
    definition.acknowledgementTag = "ack_0";
    definition.acknowledgementStateTag = "ackState_2";
    core->setAlertDefinitions({definition});
    level(1, 20);
    level(1, 0);
    level(1, 30, T0 + 1s);  // a second alert while the first waits
    ASSERT_EQ(core->getAllCurrentAlarms().size(), 2u);
    core->onTagsUpdated(batch({element("ack", "ack", 1.0)}));  // a number is no acknowledgement
    core->onTagsUpdated(batch({element("ack", "ack", false)}));
    for (auto const& alert : core->getAllCurrentAlarms()) EXPECT_FALSE(alert.acknowledgeTime);
    core->onTagsUpdated(batch({element("ack", "ack", true)}));
    auto const alerts = core->getAllCurrentAlarms();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_TRUE(alerts[0].acknowledgeTime);  // newest first
    EXPECT_EQ(alerts[0].state, AlertState::ActiveAcknowledged);
    EXPECT_FALSE(alerts[1].acknowledgeTime);
    auto const [tagId, value, index, session] =
        tagCalls().lastArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>("writeTag");
    EXPECT_EQ(tagId, "ackState");
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(value, TagValue(true));
}

TEST_F(AlertNotifierTest, DisableTagStopsNewAlertsButNotTheirEnd) {
    auto definition = levelAlarm(1);
    definition.disableMessageTriggering = "off_0";
    core->setAlertDefinitions({definition});
    level(1, 20);
    core->onTagsUpdated(batch({element("off", "off", true)}));
    level(1, 0);
    EXPECT_TRUE(core->getAllCurrentAlarms().empty());
    level(1, 20);
    EXPECT_TRUE(core->getAllCurrentAlarms().empty());
    core->onTagsUpdated(batch({element("off", "off", false)}));
    level(1, 25);
    EXPECT_EQ(core->getAllCurrentAlarms().size(), 1u);
}

TEST_F(AlertNotifierTest, SystemVariablesFollowTheNewestAlertInTheCurrentLanguage) {
    std::vector<TagDefinition> tags;
    for (auto const* name : {"__Alert_Count", "__Alert_LastText", "__Alert_LastNr", "__Alert_LastATime",
                             "__Alert_CountW", "__Alert_LastWText"}) {
        TagDefinition tag;
        tag.id = std::string("id") + name;
        tag.name = name;
        tags.push_back(tag);
    }
    auto warning = levelAlarm(2);
    warning.messageType = AlertType::Warning;
    auto unlettered = levelAlarm(3);
    unlettered.messageType = static_cast<AlertType>(42);
    core->setAlertDefinitions({levelAlarm(1), warning, unlettered});
    core->onTagDefinitionsUpdated(makeTagDefinitionList(tags));
    tagCalls().clear();
    // Nothing differs from the defaults yet: nothing is written.
    core->onTagsUpdated(batch({element("lang", "__Alert_Language", 1031.0)}));
    EXPECT_EQ(tagCalls().count("writeTag"), 0u);

    level(1, 20, T0 + 1s);
    auto const afterFirst = tagCalls().count("writeTag");
    EXPECT_EQ(afterFirst, 4u);  // count, text, number, time of type A; W's are still default
    auto [tagId, value, index, session] =
        tagCalls().lastArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>("writeTag");
    EXPECT_EQ(tagId, "id__Alert_LastATime");
    EXPECT_EQ(value, TagValue(static_cast<double>((T0 + 1s).time_since_epoch().count())));
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(session);

    level(2, 20, T0 + 2s);
    std::tie(tagId, value, index, session) =
        tagCalls().lastArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>("writeTag");
    EXPECT_EQ(tagId, "id__Alert_CountW");
    EXPECT_EQ(value, TagValue(1.0));

    // A language without a text of its own falls back to language 0.
    tagCalls().clear();
    core->onTagsUpdated(batch({element("lang", "__Alert_Language", 7.9)}));
    std::tie(tagId, value, index, session) =
        tagCalls().lastArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>("writeTag");
    EXPECT_EQ(tagId, "id__Alert_LastWText");
    EXPECT_EQ(value, TagValue(std::string("Level high 2")));
    EXPECT_EQ(tagCalls().count("writeTag"), 2u);  // overall and W text
    tagCalls().clear();
    core->onTagsUpdated(batch({element("lang", "__Alert_Language", 1031.0)}));
    std::tie(tagId, value, index, session) =
        tagCalls().lastArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>("writeTag");
    EXPECT_EQ(value, TagValue(std::string("Pegel hoch 2")));

    // A type without a letter: the overall variables still follow, with a warning.
    OstrelIot::Testing::LogCapture log;
    tagCalls().clear();
    level(3, 20, T0 + 3s);
    EXPECT_EQ(log.count("has no system variables"), 1u);
    std::tie(tagId, value, index, session) =
        tagCalls().lastArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>("writeTag");
    EXPECT_EQ(tagId, "id__Alert_Count");
    EXPECT_EQ(value, TagValue(3.0));

    // Acknowledging changes none; ending them counts down to 0, which is written.
    tagCalls().clear();
    for (std::uint64_t n : {1, 2, 3}) level(n, 0, T0 + 4s);
    std::tie(tagId, value, index, session) =
        tagCalls().lastArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>("writeTag");
    EXPECT_EQ(tagId, "id__Alert_Count");
    EXPECT_EQ(value, TagValue(0.0));
}

// The display tag shows whether its definition has a current alert: an
// alert that ends while another of the definition is current leaves it on.
TEST_F(AlertNotifierTest, TheDisplayTagGoesOffWithTheDefinitionsLastCurrentAlertOnly) {
    auto definition = levelAlarm(1, ActiveType::AcknowledgementAndTrigger);
    definition.messageDisplayTag = "display_0";
    core->setAlertDefinitions({definition});
    auto const shown = [&] {
        std::vector<TagValue> values;
        for (auto const& [tagId, value, index, session] :
             tagCalls().allArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>("writeTag")) {
            if (tagId == "display") values.push_back(value);
        }
        return values;
    };
    level(1, 20, T0);
    level(1, 0, T0 + 1s);   // gone, waits for its acknowledgement
    level(1, 20, T0 + 2s);  // and a second alert of the definition
    auto const alerts = core->getAllCurrentAlarms();
    ASSERT_EQ(alerts.size(), 2u);
    auto const older = alerts[0].creationTime < alerts[1].creationTime ? alerts[0] : alerts[1];
    auto const newer = alerts[0].creationTime < alerts[1].creationTime ? alerts[1] : alerts[0];
    core->acknowledge({AlertRequest{1, static_cast<std::uint32_t>(older.id)}}, std::nullopt);
    ASSERT_EQ(core->getAllCurrentAlarms().size(), 1u);
    EXPECT_EQ(shown(), (std::vector<TagValue>{TagValue(true), TagValue(true)})) << "the newer one is current";

    level(1, 0, T0 + 3s);
    core->acknowledge({AlertRequest{1, static_cast<std::uint32_t>(newer.id)}}, std::nullopt);
    EXPECT_TRUE(core->getAllCurrentAlarms().empty());
    auto const last = shown();
    ASSERT_GE(last.size(), 3u);
    EXPECT_EQ(last[2], TagValue(false));
    EXPECT_EQ(last.back(), TagValue(false));

    // An alert the definition's removal ends switches it off too; one of
    // another definition that stays keeps its own on.
    auto other = levelAlarm(2);
    other.messageDisplayTag = "display_1";
    core->setAlertDefinitions({definition, other});
    level(1, 20, T0 + 4s);
    level(2, 20, T0 + 4s);
    tagCalls().clear();
    core->setAlertDefinitions({other});
    EXPECT_EQ(displayWrites(), (std::vector<std::pair<TagValue, std::uint64_t>>{{TagValue(false), 0}, {TagValue(true), 1}}));
}

// A display follows the alerts the log holds: a start (here a new core over
// the same log, as a restart or a project switch builds it) finds alerts
// that still wait for the operator and switches their displays on, though
// their triggers have gone meanwhile; a display whose alerts have all ended
// is not switched on. The system variables count them at once too.
TEST_F(AlertNotifierTest, TheDisplayTagShowsTheAlertsThatWaitAfterAStart) {
    auto waiting = levelAlarm(1, ActiveType::Acknowledgement);
    waiting.messageDisplayTag = "display_0";
    auto ended = levelAlarm(2);
    ended.messageDisplayTag = "display_1";
    core->setAlertDefinitions({waiting, ended});
    level(1, 20, T0);
    level(1, 0, T0 + 1s);  // gone, waits for its acknowledgement
    level(2, 20, T0);
    level(2, 0, T0 + 1s);  // gone and ended
    ASSERT_EQ(core->getAllCurrentAlarms().size(), 1u);

    core.reset();
    tagCalls().clear();
    TagDefinition count;
    count.id = "count";
    count.name = "__Alert_Count";
    tagDefinitions = {count};
    core = build();
    core->setAlertDefinitions({waiting, ended});
    EXPECT_EQ(displayWrites(), (std::vector<std::pair<TagValue, std::uint64_t>>{{TagValue(true), 0}}));
    std::vector<TagValue> counted;
    for (auto const& [tagId, value, index, session] :
         tagCalls().allArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>("writeTag")) {
        if (tagId == "count") counted.push_back(value);
    }
    EXPECT_EQ(counted, std::vector<TagValue>{TagValue(1.0)}) << "__Alert_Count";

    // Acknowledged, it ends and the display goes off.
    auto const alerts = core->getAllCurrentAlarms();
    ASSERT_EQ(alerts.size(), 1u);
    core->acknowledge({AlertRequest{1, static_cast<std::uint32_t>(alerts[0].id)}}, std::nullopt);
    EXPECT_EQ(displayWrites().back(), std::make_pair(TagValue(false), std::uint64_t{0}));
}

// An alert whose definition was removed or changed its version has ended:
// the log holds its gone time (when its version closed), for the alerts of
// an update and for those an older program left open, so that the
// retention deletes them as it deletes every ended alert.
TEST_F(AlertNotifierTest, AlertsOfARemovedOrChangedDefinitionEndInTheLogAndRetentionReachesThem) {
    auto const kept = levelAlarm(3);
    core->setAlertDefinitions({levelAlarm(1), levelAlarm(2), kept});
    for (std::uint64_t number : {1, 2, 3}) level(number, 20, T0);
    auto const file = (folder.path() / "alert-logger.db").string();
    // An alert of a definition the log has no version of, left open.
    SQLite::Database(file, SQLite::OPEN_READWRITE)
        .exec(fmt::format("INSERT INTO notifications(definitionNumber, creationTime) VALUES(99, {})",
                          T0.time_since_epoch().count()));
    auto const goneTimes = [&] {
        std::string times;
        SQLite::Database db(file, SQLite::OPEN_READONLY);
        SQLite::Statement select(db, "SELECT definitionNumber, goneTime FROM notifications ORDER BY id");
        while (select.executeStep()) {
            auto const gone = select.getColumn(1);
            times += fmt::format(
                "{}:{} ", select.getColumn(0).getInt64(),
                gone.isNull() ? std::string("open") : std::to_string(gone.getInt64() - T0.time_since_epoch().count()));
        }
        return times;
    };
    ASSERT_EQ(goneTimes(), "1:open 2:open 3:open 99:open ");

    core.reset();
    databaseNow = T0 + 1h;
    core = build();
    auto changed = levelAlarm(2);
    changed.runtimeId = "r2-v2";
    core->setAlertDefinitions({changed, kept});
    EXPECT_EQ(goneTimes(), "1:3600000 2:3600000 3:open 99:3600000 ");
    ASSERT_EQ(core->getAllCurrentAlarms().size(), 1u);

    // Kept for a day: all four are older.
    std::ofstream(folder.path() / "Config.json") << R"({"Alert.LogDepth": 1})";
    core.reset();
    databaseNow = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    core = build();
    core->startDeleter();
    core->setAlertDefinitions({changed, levelAlarm(3)});
    // The start's pass takes one turn here (no loop arms the next), and a
    // turn on a loaded machine may spend its budget after one alert: each
    // further turn deletes one at least.
    for (int turn = 0; turn < 3 && goneTimes() != "3:open "; ++turn) core->deleteOldAlerts();
    EXPECT_EQ(goneTimes(), "3:open ");
}

// "__Alert_Last…Text" shows the alert's text as the grid does: its
// placeholders hold the values it was raised with.
TEST_F(AlertNotifierTest, TheTextVariablesShowTheAlertsTextWithItsValues) {
    auto definition = levelAlarm(1);
    definition.texts = {{0, "Level high: %NLevel% percent"}};
    core->setAlertDefinitions({definition});
    core->onTagDefinitionsUpdated(makeTagDefinitionList(
        {namedTag("level", "Level"), namedTag("last", "__Alert_LastText"), namedTag("lastA", "__Alert_LastAText")}));
    core->onTagsUpdated(batch({element("level", "Level", 95.0)}));
    tagCalls().clear();
    level(1, 20, T0 + 1s);
    auto const shown = lastUpdate().alert.texts.at(0);
    EXPECT_EQ(shown, "Level high: 95 percent");
    std::map<std::string, TagValue> written;
    for (auto const& [tagId, value, index, session] :
         tagCalls().allArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>("writeTag")) {
        written.insert_or_assign(tagId, value);
    }
    EXPECT_EQ(written["last"], TagValue(shown));
    EXPECT_EQ(written["lastA"], TagValue(shown));
}

// A text shows a number as the screens show the tag: with its
// "DecimalCount"; an alert read back from the log after a restart, and one
// whose tag's decimals changed since, with the tag's decimals of now.
TEST_F(AlertNotifierTest, ATextShowsANumberWithItsTagsDecimals) {
    auto withDecimals = [](std::string id, std::string name, std::int32_t decimals) {
        auto tag = namedTag(std::move(id), std::move(name));
        tag.numericValue = TagDefinitionNumericValues{.decimalCount = decimals};
        return tag;
    };
    auto definition = levelAlarm(1, ActiveType::Acknowledgement);
    definition.texts = {{0, "Level %NLevel% at %NSpeed% rpm, %NRaw%, %TName%"},
                        {1031, "Stand %NLevel% bei %NSpeed% U/min"}};
    tagDefinitions = {withDecimals("level", "Level", 1), withDecimals("speed", "Speed", 0), namedTag("raw", "Raw"),
                      namedTag("name", "Name"), namedTag("last", "__Alert_LastText")};
    core = build();
    core->setAlertDefinitions({definition});
    core->onTagsUpdated(batch({element("level", "Level", 80.96000000000001), element("speed", "Speed", 1450.5),
                               element("raw", "Raw", 80.96000000000001), element("name", "Name", "12.345")}));
    tagCalls().clear();
    level(1, 20, T0 + 1s);
    auto const raised = lastUpdate().alert.texts;
    EXPECT_EQ(raised.at(0), "Level 81.0 at 1451 rpm, 80.96, 12.345");
    EXPECT_EQ(raised.at(1031), "Stand 81.0 bei 1451 U/min");
    std::map<std::string, TagValue> written;
    for (auto const& [tagId, value, index, session] :
         tagCalls().allArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>("writeTag")) {
        written.insert_or_assign(tagId, value);
    }
    EXPECT_EQ(written["last"], TagValue(raised.at(0)));

    core.reset();
    core = build();
    core->setAlertDefinitions({definition});
    auto const active = current(core->getActiveAlarms(), 1);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->texts.at(0), raised.at(0));

    core.reset();
    tagDefinitions.front() = withDecimals("level", "Level", 3);
    core = build();
    core->setAlertDefinitions({definition});
    EXPECT_EQ(current(core->getActiveAlarms(), 1)->texts.at(0), "Level 80.960 at 1451 rpm, 80.96, 12.345");
}

TEST_F(AlertNotifierTest, RestartBringsTheCurrentAlertsBackAndRetentionSparesThem) {
    // Keep alerts for one day: every alert raised from T0 on is older.
    std::ofstream(folder.path() / "Config.json") << R"({"Alert.LogDepth": 1})";
    auto const old = T0;
    core->setAlertDefinitions({levelAlarm(1, ActiveType::Acknowledgement), levelAlarm(2)});
    level(1, 20, old);  // still waiting for its acknowledgement
    level(2, 20, old);
    level(2, 0, old + 1s);        // ended long ago
    level(2, 20, old + 2h * 24);  // and raised again, still old
    auto const before = core->getActiveAlarms();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(dao->getAll().size(), 3u);

    core.reset();
    databaseNow = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    core = build();
    core->startDeleter();
    webCalls().clear();
    core->setAlertDefinitions({levelAlarm(1, ActiveType::Acknowledgement), levelAlarm(2)});
    EXPECT_EQ(core->getActiveAlarms(), before);
    EXPECT_EQ(dao->getAll().size(), 2u);
    EXPECT_EQ(webCalls().count("alertsInitialized"), 1u);
    EXPECT_EQ(webCalls().count("onAlertsDeleted"), 1u);
}

// A session can toggle a trigger hundreds of times a second, and the log
// keeps every alert for days: what is read back of the ended ones is the
// newest that fit a budget in bytes, while every alert still open comes
// back, however old.
TEST_F(AlertNotifierTest, AStartReadsTheNewestEndedAlertsThatFitAndEveryOpenOne) {
    auto const definitions = std::vector{levelAlarm(1, ActiveType::Acknowledgement), levelAlarm(2)};
    core->setAlertDefinitions(definitions);
    level(1, 20, T0);
    level(1, 0, T0 + 1ms);  // gone, still waiting for its acknowledgement
    for (int i = 0; i < 300; ++i) {
        level(2, 20, T0 + 1s + i * 2ms);
        level(2, 0, T0 + 1s + i * 2ms + 1ms);
    }
    ASSERT_EQ(dao->getAll().size(), 301u);
    auto const one = core->getAllAlarms().front();
    ASSERT_EQ(one.state, AlertState::Ended);
    // Room for 100 ended alerts.
    loadedEndedAlertBytes = 100 * alertHeldBytes(one) + alertHeldBytes(one) / 2;

    core.reset();
    databaseNow = T0 + 1h;
    core = build();
    webCalls().clear();
    OstrelIot::Testing::LogCapture log;
    core->setAlertDefinitions(definitions);
    auto const [loaded] = webCalls().lastArguments<std::vector<Alert>>("alertsInitialized");
    ASSERT_EQ(loaded.size(), 101u);
    auto const all = dao->getAll();
    for (std::size_t i = 0; i < 100; ++i) {
        EXPECT_EQ(loaded[i].id, all[i].first.id) << i;
        EXPECT_EQ(loaded[i].state, AlertState::Ended) << i;
    }
    EXPECT_EQ(loaded.back().definitionNumber, 1u);
    EXPECT_EQ(loaded.back().state, AlertState::GoneUnacknowledged);
    ASSERT_EQ(core->getActiveAlarms().size(), 1u);
    EXPECT_EQ(core->getActiveAlarms()[0].id, loaded.back().id);
    EXPECT_TRUE(log.contains("alert-notifier: Read 101 alerts from database"));
    EXPECT_EQ(core->getAllAlarms().size(), 101u);
}

// A text tag holds up to 64 KiB: an alert whose text names it keeps a
// value and a text a screen can show, in memory and in the log, also when
// the log was written before values were cut.
TEST_F(AlertNotifierTest, AnAlertNamingALongTextKeepsItCut) {
    auto definition = levelAlarm(1);
    definition.texts = {{0, "Recipe %TRecipe% failed"}, {1031, "%TRecipe% %TRecipe%"}};
    core->setAlertDefinitions({definition});
    std::string const recipe(64 * 1024, 'r');
    core->onTagsUpdated(batch({element("t9", "Recipe", TagValue(recipe))}));
    level(1, 20, T0);
    auto const shown = std::string(MAX_ALERT_VALUE_BYTES - CUT_MARK.size(), 'r') + std::string(CUT_MARK);
    EXPECT_EQ(lastUpdate().alert.texts.at(0), "Recipe " + shown + " failed");
    // A placeholder is filled once per text.
    EXPECT_EQ(lastUpdate().alert.texts.at(1031), shown + " %TRecipe%");
    auto stored = dao->getAll();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].second.at("Recipe[0]"), TagValue(shown));

    // As a log written before the bound holds it.
    SQLite::Database((folder.path() / "alert-logger.db").string(), SQLite::OPEN_READWRITE)
        .exec("UPDATE dynamicTexts SET value = '" + recipe + "'");
    core.reset();
    core = build();
    core->setAlertDefinitions({definition});
    EXPECT_EQ(core->getAllCurrentAlarms().at(0).texts.at(0), "Recipe " + shown + " failed");
    EXPECT_EQ(dao->getAll().at(0).second.at("Recipe[0]"), TagValue(shown));
}

TEST_F(AlertNotifierTest, ChangedDefinitionVersionEndsStoredAlertsAtLoad) {
    core->setAlertDefinitions({levelAlarm(1)});
    level(1, 20);
    core.reset();
    databaseNow = T0 + 1h;
    core = build();
    auto changed = levelAlarm(1);
    changed.runtimeId = "r1-v2";
    core->setAlertDefinitions({changed});
    EXPECT_TRUE(core->getAllCurrentAlarms().empty());
    auto const all = core->getAllAlarms();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].state, AlertState::Ended);
}

// A tag keeps the timestamp of its last value, which may be older than the
// definition's version in the log: the value the tag held when the
// definitions were taken, or a device's value read before a project change.
TEST_F(AlertNotifierTest, AnAlertRaisedFromAValueOlderThanItsVersionComesBackAfterARestart) {
    auto restart = [&](TimePoint now, AlertDefinition const& definition) {
        core.reset();
        databaseNow = now;
        core = build();
        core->setAlertDefinitions({definition});
    };
    auto changed = levelAlarm(1);
    changed.runtimeId = "r1-v2";

    databaseNow = T0 + 1h;
    core->setAlertDefinitions({levelAlarm(1)});
    level(1, 20, T0);
    auto const first = core->getAllCurrentAlarms();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].creationTime, T0 + 1h) << "not before its version began";
    restart(T0 + 2h, levelAlarm(1));
    EXPECT_EQ(core->getAllCurrentAlarms(), first);

    // Under a new version the stored alert ends; the old value raises one of
    // the new version, which is current after the next start.
    restart(T0 + 3h, changed);
    level(1, 25, T0 + 1s);
    auto const second = core->getAllCurrentAlarms();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].id, first[0].id);
    EXPECT_EQ(second[0].creationTime, T0 + 3h);
    restart(T0 + 4h, changed);
    EXPECT_EQ(core->getAllCurrentAlarms(), second);
    EXPECT_EQ(core->getAllAlarms().size(), 2u);

    // Its end is not before its start either.
    level(1, 0, T0 + 2s);
    auto const ended = dao->getAlertById(second[0].id);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->first.goneTime, T0 + 3h);
}

// An alert raised, ended and raised again at the same creation time (values
// within one millisecond, a controller's truncated timestamps, or the
// version's start after a restart) is a new alert that ends in its turn.
// Nor does a new alert come before the definition's last one.
TEST_F(AlertNotifierTest, AnAlertRaisedAgainAtTheSameTimeIsANewAlertThatEnds) {
    auto const raiseAndEnd = [&](TimePoint raised, TimePoint ended) {
        level(1, 20, raised);
        auto const alerts = core->getAllCurrentAlarms();
        EXPECT_EQ(alerts.size(), 1u);
        level(1, 0, ended);
        EXPECT_TRUE(core->getAllCurrentAlarms().empty()) << "it ended";
        return alerts.empty() ? Alert{} : alerts.front();
    };
    databaseNow = T0 + 1h;
    core->setAlertDefinitions({levelAlarm(1)});
    // The values are older than the version: every alert starts with it.
    auto const first = raiseAndEnd(T0, T0 + 1s);
    auto const second = raiseAndEnd(T0 + 2s, T0 + 3s);
    EXPECT_EQ(first.creationTime, T0 + 1h);
    EXPECT_EQ(second.creationTime, T0 + 1h);
    EXPECT_NE(second.id, first.id);
    // The same after a restart, where the log is searched in the file.
    core.reset();
    core = build();
    core->setAlertDefinitions({levelAlarm(1)});
    auto const third = raiseAndEnd(T0 + 4s, T0 + 5s);
    EXPECT_NE(third.id, first.id);
    EXPECT_NE(third.id, second.id);

    // A value whose time went back: the alert keeps the last alert's time.
    auto const late = raiseAndEnd(T0 + 2h, T0 + 2h + 1s);
    EXPECT_EQ(late.creationTime, T0 + 2h);
    auto const back = raiseAndEnd(T0 + 90min, T0 + 91min);
    EXPECT_EQ(back.creationTime, T0 + 2h);
    EXPECT_NE(back.id, late.id);

    auto const all = dao->getAll();
    EXPECT_EQ(all.size(), 5u);
    for (auto const& [alert, values] : all) EXPECT_TRUE(alert.goneTime.has_value()) << alert.id;
}

// An input in an error state (a device lost, or not read since the start)
// holds a stand-in value: it neither raises nor ends an alert, and its next
// good value is evaluated, also when it repeats the stand-in.
// A trigger that reads several tags is evaluated only once each of them has
// a good value: the start's snapshot delivers its inputs one by one, and two
// equal tags compared "not equal" (type 24) must not raise and end an alert
// in between, at every start.
TEST_F(AlertNotifierTest, ATriggerOfSeveralTagsWaitsForAGoodValueOfEach) {
    struct Case {
        char const* what;
        std::vector<Tag> snapshot;
        std::size_t alertsStored;
    };
    auto tag = [](char const* id, double value, TagState state = TagState::OK) {
        return Tag{id, id, {TagFieldValue{0, value, T0, state}}};
    };
    std::vector<Case> const cases{
        {"equal values", {tag("a", 5), tag("b", 5)}, 0},
        {"equal values, the second tag first", {tag("b", 5), tag("a", 5)}, 0},
        {"only the first tag known", {tag("a", 5)}, 0},
        {"the second tag in an error state", {tag("a", 5), tag("b", 0, TagState::COMMUNICATION_ERROR)}, 0},
        {"different values", {tag("a", 5), tag("b", 6)}, 1},
    };
    std::uint64_t number = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A definition and tags of its own per case.
        ++number;
        auto const prefix = std::to_string(number);
        auto snapshot = c.snapshot;
        for (auto& t : snapshot) t.id = t.name = prefix + t.id;
        auto notEqual = levelAlarm(number);
        notEqual.triggerType = 24;
        notEqual.triggerParameters = {TriggerParameter{prefix + "a_0", TagValue{}, 0},
                                      TriggerParameter{prefix + "b_0", TagValue{}, 0}};
        tagsRead(snapshot);
        auto const before = webCalls().count("onAlertUpdated");
        core->setAlertDefinitions({notEqual});
        EXPECT_EQ(webCalls().count("onAlertUpdated") - before, c.alertsStored) << "no alert raised and ended at once";
        std::size_t stored = 0;
        for (auto const& [alert, values] : dao->getAll()) stored += alert.definitionNumber == number ? 1 : 0;
        EXPECT_EQ(stored, c.alertsStored);
        EXPECT_EQ(core->getAllCurrentAlarms().size(), c.alertsStored);
    }
}

// New definitions may read other tags, in another order: each reads the
// tags it names now, and keeps the last value of a tag it read before, as
// no snapshot brings that value again when the tag holds still.
TEST_F(AlertNotifierTest, NewDefinitionsReadTheTagsTheyNameNowAndKeepTheValuesTheyHad) {
    core->setAlertDefinitions({levelAlarm(1), levelAlarm(2)});
    level(1, 5);
    auto compared = levelAlarm(1);  // t1 unequal to the new tag t9
    compared.triggerType = 24;
    compared.triggerParameters = {TriggerParameter{"t9_0", TagValue{}, 0}, TriggerParameter{"t1_0", TagValue{}, 0}};
    auto moved = levelAlarm(2);  // t3 instead of t2
    moved.triggerParameters[0].tagId = "t3_0";
    core->setAlertDefinitions({moved, compared});

    level(2, 20);
    EXPECT_TRUE(core->getAllCurrentAlarms().empty()) << "a tag no definition reads any more";
    level(3, 20);
    core->onTagsUpdated(batch({element("t9", "t9", 6.0)}));
    std::vector<std::uint64_t> raised;
    for (auto const& alert : core->getAllCurrentAlarms()) raised.push_back(alert.definitionNumber);
    std::sort(raised.begin(), raised.end());
    EXPECT_EQ(raised, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(AlertNotifierTest, AnInputInAnErrorStateNeitherRaisesNorEndsAnAlert) {
    auto stopped = levelAlarm(2);  // "pump stopped": the Boolean input is false
    stopped.triggerType = 3;
    stopped.triggerParameters = {TriggerParameter{"t2_0", TagValue{}, 0}};
    tagsRead(std::vector<Tag>{Tag{"t1", "t1", {TagFieldValue{0, 0.0, T0, TagState::COMMUNICATION_ERROR}}},
                              Tag{"t2", "t2", {TagFieldValue{0, false, T0, TagState::COMMUNICATION_ERROR}}}});
    auto inverted = levelAlarm(1);  // raised below 5, as an empty tank
    inverted.triggerType = 5;
    inverted.triggerParameters[1] = TriggerParameter{"", TagValue(5.0), 1};
    core->setAlertDefinitions({inverted, stopped});
    EXPECT_TRUE(core->getAllCurrentAlarms().empty()) << "no alarm from the values before the first read";

    // Good values: the pump stands still, the tank is full.
    core->onTagsUpdated(batch({element("t2", "t2", false, T0 + 1s)}));
    core->onTagsUpdated(batch({element("t1", "t1", 50.0, T0 + 1s)}));
    auto alerts = core->getAllCurrentAlarms();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].definitionNumber, 2u);

    // The device is lost: the stand-ins 0 and false change nothing, in
    // either direction; its return with the old values neither.
    level(1, 0, T0 + 2s, TagState::COMMUNICATION_ERROR);
    core->onTagsUpdated(batch({element("t2", "t2", true, T0 + 2s, 0, TagState::NOT_REGISTERED)}));
    EXPECT_EQ(core->getAllCurrentAlarms(), alerts);
    level(1, 50, T0 + 3s);
    core->onTagsUpdated(batch({element("t2", "t2", false, T0 + 3s)}));
    EXPECT_EQ(core->getAllCurrentAlarms(), alerts);
    // Good values decide again.
    core->onTagsUpdated(batch({element("t2", "t2", true, T0 + 4s)}));
    level(1, 2, T0 + 4s);
    alerts = core->getAllCurrentAlarms();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].definitionNumber, 1u);
}

// An alert of a hysteresis trigger ends only once the value is back past
// the other limit: above 20 raises, below 10 ends (Greater), or below 10
// raises and above 20 ends (Lower), each limit a constant or a tag.
TEST_F(AlertNotifierTest, HysteresisTriggersEndAtTheirOtherLimit) {
    std::vector<AlertDefinition> definitions;
    for (int type = 15; type <= 22; ++type) {
        auto definition = levelAlarm(static_cast<std::uint64_t>(type));
        definition.triggerType = type;
        bool const firstIsTag = type == 17 || type == 18 || type == 21 || type == 22;
        bool const secondIsTag = type >= 19;
        definition.triggerParameters = {
            definition.triggerParameters[0],
            firstIsTag ? TriggerParameter{"lo_0", TagValue{}, 0} : TriggerParameter{"", TagValue(10.0), 1},
            secondIsTag ? TriggerParameter{"hi_0", TagValue{}, 0} : TriggerParameter{"", TagValue(20.0), 1}};
        definitions.push_back(definition);
    }
    core->setAlertDefinitions(definitions);
    core->onTagsUpdated(batch({element("lo", "lo", 10.0), element("hi", "hi", 20.0)}));
    for (int type = 15; type <= 22; ++type) {
        SCOPED_TRACE(testing::Message() << "trigger type " << type);
        auto const number = static_cast<std::uint64_t>(type);
        bool const greater = type % 2 == 0;
        auto const shown = [&] { return current(core->getAllCurrentAlarms(), number).has_value(); };
        level(number, greater ? 25 : 5, T0 + 1s);
        EXPECT_TRUE(shown()) << "raised";
        level(number, 15, T0 + 2s);
        EXPECT_TRUE(shown()) << "between the limits it stays";
        level(number, greater ? 5 : 25, T0 + 3s);
        EXPECT_FALSE(shown()) << "past the other limit it ends";
        level(number, 15, T0 + 4s);
        EXPECT_FALSE(shown()) << "between the limits nothing comes";
    }
}

// A batch whose commit fails (here: the disk refuses the write-ahead log to
// grow) leaves nothing in memory that the database does not hold, and the
// next values of its inputs are evaluated again.
TEST_F(AlertNotifierTest, ABatchThatCannotBeStoredLeavesNothingBehindAndIsEvaluatedAgain) {
    core->setAlertDefinitions({levelAlarm(1), levelAlarm(2)});
    webCalls().clear();
    OstrelIot::Testing::LogCapture log;
    {
        FullDisk full(folder.path() / "alert-logger.db");
        level(1, 20, T0);
    }
    EXPECT_EQ(log.count("Couldn't store the alerts of a tag update"), 1u) << log.dump();
    EXPECT_TRUE(dao->getAll().empty());
    EXPECT_TRUE(core->getAllCurrentAlarms().empty());
    EXPECT_TRUE(alertEvents().empty());

    // The next alert may get the lost one's id; each stays itself.
    level(2, 20, T0 + 1s);
    level(1, 20, T0 + 2s);  // the same value again
    auto const alerts = core->getAllCurrentAlarms();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_NE(alerts[0].id, alerts[1].id);
    for (auto const& alert : alerts) {
        auto const stored = dao->getAlertById(alert.id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->first.definitionNumber, alert.definitionNumber);
    }
    level(1, 0, T0 + 3s);
    ASSERT_EQ(core->getAllCurrentAlarms().size(), 1u);
    EXPECT_EQ(core->getAllCurrentAlarms()[0].definitionNumber, 2u);
}

// Another program (the sqlite3 shell) holding the write lock makes the
// operator's gone request fail after a short wait instead of holding the
// loop; once the lock is gone the next changes are stored, the refused
// request among them when it comes again.
TEST_F(AlertNotifierTest, AnotherProgramsLockFailsARequestAndLeavesNoLaterChangeStuck) {
    core->setAlertDefinitions({levelAlarm(1), levelAlarm(2)});
    level(1, 20, T0);
    auto const raised = current(core->getAllCurrentAlarms(), 1);
    ASSERT_TRUE(raised);
    AlertRequest const request{1, static_cast<std::uint32_t>(raised->id)};
    OstrelIot::Testing::LogCapture log;
    {
        SQLite::Database other((folder.path() / "alert-logger.db").string(), SQLite::OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE");
        core->setGone({request});
        EXPECT_TRUE(log.contains("database is locked")) << log.dump();
        ASSERT_TRUE(current(core->getAllCurrentAlarms(), 1)) << "nothing changed";
    }
    level(2, 20, T0 + 1s);
    EXPECT_TRUE(current(core->getAllCurrentAlarms(), 2)) << log.dump();
    EXPECT_FALSE(log.contains("statements in progress")) << log.dump();
    core->setGone({request});
    EXPECT_FALSE(current(core->getAllCurrentAlarms(), 1)) << log.dump();
    std::size_t stored = 0;
    for (auto const& [alert, values] : dao->getAll()) {
        ++stored;
        if (alert.definitionNumber == 1) {
            EXPECT_TRUE(alert.goneTime.has_value());
        }
    }
    EXPECT_EQ(stored, 2u);
}

// An operator's reaction that ends an alert (an acknowledgement or a
// comment of an alert of the "Acknowledgement" kind) and the gone time of
// that end are one change. A log that refuses the gone time (an outside
// trigger here; a full disk or a kill between two commits the same) keeps
// neither: the alert waits as before and the request says it failed; asked
// again once the log takes it, the alert ends with both. A start ends, with
// their gone time, the alerts a run left acknowledged without it, so that
// retention reaches them.
TEST_F(AlertNotifierTest, AReactionAndTheEndItMakesAreStoredTogetherOrNotAtAll) {
    std::ofstream(folder.path() / "Config.json") << R"({"Alert.LogDepth": 1})";
    auto const definitions = std::vector{levelAlarm(1, ActiveType::Acknowledgement), levelAlarm(2, ActiveType::Acknowledgement)};
    core->setAlertDefinitions(definitions);
    SQLite::Database other((folder.path() / "alert-logger.db").string(), SQLite::OPEN_READWRITE);
    auto const row = [&](std::uint64_t id) {
        SQLite::Statement select(other,
                                 "SELECT acknowledgeTime IS NOT NULL, goneTime IS NOT NULL, ifnull(comment, '') FROM "
                                 "notifications WHERE id = ?");
        select.bind(1, static_cast<std::int64_t>(id));
        if (!select.executeStep()) return std::string("none");
        return fmt::format("{}|{}|{}", select.getColumn(0).getInt(), select.getColumn(1).getInt(),
                           select.getColumn(2).getString());
    };
    for (char const what : {'a', 'c'}) {
        SCOPED_TRACE(what);
        std::uint64_t const number = what == 'a' ? 1 : 2;
        level(number, 20);
        auto const raised = current(core->getAllCurrentAlarms(), number);
        ASSERT_TRUE(raised);
        std::vector<AlertRequest> const keys{{static_cast<std::uint32_t>(number), static_cast<std::uint32_t>(raised->id)}};
        auto const react = [&] {
            std::promise<std::string> told;
            auto const done = [&](IAlertService::Outcome const& outcome) { told.set_value(outcome.refusal); };
            if (what == 'a') {
                core->acknowledge(keys, std::nullopt, done);
            } else {
                core->acknowledge(keys, std::string("checked"), done);
            }
            return told.get_future().get();
        };
        other.exec(
            "CREATE TRIGGER refuse_gone BEFORE UPDATE OF goneTime ON notifications BEGIN SELECT RAISE(ABORT, 'the "
            "gone time is refused'); END");
        EXPECT_NE(react().find("the gone time is refused"), std::string::npos);
        EXPECT_EQ(row(raised->id), "0|0|") << "neither the reaction nor its end";
        auto const waiting = current(core->getAllCurrentAlarms(), number);
        ASSERT_TRUE(waiting) << "the alert waits as before";
        EXPECT_EQ(waiting->state, AlertState::Active);
        EXPECT_FALSE(waiting->acknowledgeTime.has_value());

        other.exec("DROP TRIGGER refuse_gone");
        EXPECT_EQ(react(), "");
        EXPECT_EQ(row(raised->id), what == 'a' ? "1|1|" : "1|1|checked");
        EXPECT_FALSE(current(core->getAllCurrentAlarms(), number));
    }

    // Left so by a run killed between the two (or by a version that stored
    // them apart): acknowledged, no gone time, old enough for retention.
    level(1, 0, T0 + 1s);
    level(1, 20, T0 + 2s);
    auto const left = current(core->getAllCurrentAlarms(), 1);
    ASSERT_TRUE(left);
    other.exec(fmt::format("UPDATE notifications SET acknowledgeTime = {} WHERE id = {}",
                           (T0 + 3s).time_since_epoch().count(), left->id));
    ASSERT_EQ(row(left->id), "1|0|");
    core.reset();
    databaseNow = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    core = build();
    core->startDeleter();
    core->setAlertDefinitions(definitions);
    EXPECT_FALSE(current(core->getAllCurrentAlarms(), 1));
    EXPECT_EQ(row(left->id), "none") << "ended with its acknowledgement, and retention reached it";
}

// A change the alert log could not store (another program held its lock)
// is tried again a second later on the service's loop, without waiting for
// the input to change: the alert is raised and the other one ends.
TEST_F(AlertNotifierTest, ChangesTheLockedLogCouldNotStoreAreMadeAtTheRetry) {
    auto const own = rebuildOnOwnLoop();
    auto const& loop = own.loop;
    auto onLoop = [&](auto work) { return own.run(work); };
    auto currentOf = [&](std::uint64_t number) {
        return loop->callInContextReturn<bool>(
            [&] { return current(core->getAllCurrentAlarms(), number).has_value(); });
    };
    onLoop([&] { core->setAlertDefinitions({levelAlarm(1), levelAlarm(2)}); });
    onLoop([&] { level(2, 20, T0); });
    ASSERT_TRUE(currentOf(2));
    OstrelIot::Testing::LogCapture log;
    {
        SQLite::Database other((folder.path() / "alert-logger.db").string(), SQLite::OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE");
        onLoop([&] {
            level(1, 20, T0 + 1s);
            level(2, 0, T0 + 1s);
        });
        EXPECT_TRUE(log.contains("Couldn't create new alert for definition 1")) << log.dump();
        EXPECT_FALSE(currentOf(1));
        EXPECT_TRUE(currentOf(2)) << "its end is not stored yet";
    }
    EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return currentOf(1) && !currentOf(2); }, std::chrono::seconds(30)))
        << log.dump();
    loop->stop();
    std::size_t stored = 0;
    for (auto const& [alert, values] : dao->getAll()) {
        ++stored;
        EXPECT_EQ(alert.goneTime.has_value(), alert.definitionNumber == 2) << alert.definitionNumber;
    }
    EXPECT_EQ(stored, 2u);
}

// Definitions the locked log could not take (another program's lock at a
// start or a switch) are taken again a second later, until the log takes
// them: before, the notifier raised nothing for the rest of the run. One
// line for the failure, one when they are taken.
TEST_F(AlertNotifierTest, DefinitionsTheLockedLogRefusedAreTakenAtTheRetry) {
    auto const own = rebuildOnOwnLoop();
    auto onLoop = [&](auto work) { return own.run(work); };
    auto currentOf = [&](std::uint64_t number) {
        return own.loop->callInContextReturn<bool>(
            [&] { return current(core->getAllCurrentAlarms(), number).has_value(); });
    };
    OstrelIot::Testing::LogCapture log;
    {
        SQLite::Database other((folder.path() / "alert-logger.db").string(), SQLite::OPEN_READWRITE);
        other.exec("BEGIN EXCLUSIVE");
        onLoop([&] { core->setAlertDefinitions({levelAlarm(1)}); });
        EXPECT_TRUE(log.contains("Couldn't handle new alert definitions, tried again every second")) << log.dump();
        onLoop([&] { level(1, 20, T0); });
        EXPECT_FALSE(currentOf(1)) << "no definitions taken yet";
    }
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] { return log.contains("alert-notifier: Took the alert definitions after the log refused them"); }))
        << log.dump();
    onLoop([&] { level(1, 30, T0 + 1s); });
    EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return currentOf(1); })) << log.dump();
    EXPECT_EQ(log.count("Couldn't handle new alert definitions"), 1u) << log.dump();
}

// The tag batches published before the definitions' snapshot was read wait
// on the loop behind it and bring older values: they neither end the alert
// the snapshot raised nor raise a second one that waits for an
// acknowledgement. What comes after them is taken as it is, an older time
// (a device's clock gone back) included.
TEST_F(AlertNotifierTest, BatchesQueuedBeforeTheSnapshotDoNotUndoIt) {
    auto const loop = std::make_shared<ServiceAsioHandler>(ServiceName{"alert-notifier"});
    core.reset();
    core = build(loop);
    std::shared_ptr<void> const stopLoop(nullptr, [&](void*) { loop->stop(); });
    tagsRead(std::vector<Tag>{Tag{"t1", "t1", {TagFieldValue{0, 50.0, T0 + 2s}}}});
    // The loop is held until all three are queued, in the order in which a
    // loaded machine delivers them.
    std::promise<void> open;
    loop->callInContext([gate = open.get_future().share()] { gate.wait(); });
    loop->callInContext([&] { core->setAlertDefinitions({levelAlarm(1, ActiveType::Acknowledgement)}); });
    loop->callInContext([&] { level(1, 0, T0); });
    loop->callInContext([&] { level(1, 50, T0 + 1s); });
    open.set_value();
    auto const stored = [&] {
        return loop->callInContextReturn<std::vector<AlertEntry>>([&] { return dao->getAll(); });
    };
    auto alerts = stored();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_FALSE(alerts[0].first.goneTime.has_value());
    loop->callInContextReturn<bool>([&] {
        level(1, 0, T0 + 1s);
        return true;
    });
    alerts = stored();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].first.goneTime.has_value());
}

// A change of the tag definitions that gives a name of the alert texts to
// another tag reads that tag's values afresh; the batches queued before that
// read bring older values and must not put them back into the texts. A
// batch after it is taken as it is.
TEST_F(AlertNotifierTest, BatchesQueuedBeforeATextSnapshotDoNotUndoIt) {
    tagDefinitions = {namedTag("t9", "Fill")};
    auto const loop = std::make_shared<ServiceAsioHandler>(ServiceName{"alert-notifier"});
    core.reset();
    core = build(loop);
    std::shared_ptr<void> const stopLoop(nullptr, [&](void*) { loop->stop(); });
    auto const onLoop = [&](auto const& work) {
        loop->callInContextReturn<bool>([&] {
            work();
            return true;
        });
    };
    auto definition = levelAlarm(1);
    definition.texts = {{0, "Tank %NFill%"}};
    auto const fill = [](char const* id, double value, TimePoint time) {
        return Tag{id, "Fill", {TagFieldValue{0, value, time}}};
    };
    tagsRead({fill("t9", 10, T0)});
    onLoop([&] { core->setAlertDefinitions({definition}); });

    tagsRead({fill("t8", 30, T0 + 2s)});
    std::promise<void> open;
    loop->callInContext([gate = open.get_future().share()] { gate.wait(); });
    loop->callInContext([&] {
        core->onTagDefinitionsUpdated(makeTagDefinitionList({namedTag("t9", "Old"), namedTag("t8", "Fill")}));
    });
    loop->callInContext([&] { core->onTagsUpdated(batch({element("t8", "Fill", 20.0, T0 + 1s)})); });
    open.set_value();
    auto const shown = [&] {
        onLoop([&] { level(1, 20, T0 + 3s); });
        onLoop([&] { level(1, 0, T0 + 4s); });
        return lastUpdate().alert.texts.at(0);
    };
    EXPECT_EQ(shown(), "Tank 30");

    onLoop([&] { core->onTagsUpdated(batch({element("t8", "Fill", 40.0, T0 + 1s)})); });
    EXPECT_EQ(shown(), "Tank 40");
}

// The tag editor changes one definition after another, each a new list of
// all of them. The values of the alert texts are read anew only when a name
// the texts use stands for another tag than at the last read, and then only
// that tag; otherwise the batches keep them current.
TEST_F(AlertNotifierTest, DefinitionListsReadTheTextValuesOnlyWhenTheirTagsChange) {
    auto definition = levelAlarm(1);
    definition.texts = {{0, "Tank %NFill% %TNote%"}};
    auto const fill = [](std::string id, double value) {
        return Tag{std::move(id), "Fill", {TagFieldValue{0, value, T0}}};
    };
    tagsRead({fill("t9", 10)});
    core->setAlertDefinitions({definition});
    std::vector<TagDefinition> tags{namedTag("t9", "Fill"), namedTag("t1", "t1")};
    core->onTagDefinitionsUpdated(makeTagDefinitionList(tags));
    auto const reads = [&] { return tagCalls().count("read"); };
    auto const shown = [&](TimePoint at) {
        level(1, 20, at);
        level(1, 0, at + 1s);
        return lastUpdate().alert.texts.at(0);
    };
    core->onTagsUpdated(batch({element("t9", "Fill", 20.0, T0 + 1s)}));

    struct Step {
        char const* what;
        std::function<void()> change;
        std::size_t reads;
        std::string text;
    };
    std::vector<Step> const steps{
        {"a tag added", [&] { tags.push_back(namedTag("t2", "Other")); }, 0, "Tank 20 "},
        {"another tag renamed", [&] { tags.back().name = "Else"; }, 0, "Tank 20 "},
        {"the same list again", [] {}, 0, "Tank 20 "},
        {"the text's name now stands for another tag",
         [&] {
             tags[0].name = "Old";
             tags.push_back(namedTag("t8", "Fill"));
             tagsRead({fill("t8", 50)});
         },
         1, "Tank 50 "},
        {"a tag of a name the texts show is defined later",
         [&] {
             tags.push_back(namedTag("t7", "Note"));
             tagsRead({fill("t8", 50), Tag{"t7", "Note", {TagFieldValue{0, TagValue("hot"), T0}}}});
         },
         1, "Tank 50 hot"},
    };
    auto time = T0 + 10s;
    for (auto const& step : steps) {
        auto const before = reads();
        step.change();
        core->onTagDefinitionsUpdated(makeTagDefinitionList(tags));
        EXPECT_EQ(reads() - before, step.reads) << step.what;
        EXPECT_EQ(shown(time), step.text) << step.what;
        time += 10s;
    }
    auto ids = lastReadIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"t7", "t8"})) << "the named tags alone";
    EXPECT_EQ(tagCalls().count("readAll"), 0u);
}

// New alert definitions read the tags they watch, not the project: their
// trigger inputs, acknowledgement and disable tags by id, and, by name, the
// first global tag of each name their texts show and "__Alert_Language".
// A project near the element limit holds a million elements, and a read of
// all of them held a stop for seconds.
TEST_F(AlertNotifierTest, NewDefinitionsReadOnlyTheTagsTheyName) {
    auto local = namedTag("t5", "Fill");
    local.local = true;
    tagDefinitions = {namedTag("big", "Large"),
                      local,
                      namedTag("t9", "Fill"),
                      namedTag("t1", "t1"),
                      namedTag("t8", "Fill"),
                      namedTag("lang", "__Alert_Language"),
                      namedTag("ack", "Ack"),
                      namedTag("off", "Off"),
                      namedTag("lang2", "__Alert_Language")};
    core.reset();
    core = build();
    auto definition = levelAlarm(1, ActiveType::Acknowledgement);
    definition.texts = {{0, "Tank %NFill% of %NGone%"}, {1031, "Tank %NFill% von %NGone%"}};
    definition.acknowledgementTag = "ack_0";
    definition.disableMessageTriggering = "off_0";
    tagsRead({Tag{"t9", "Fill", {TagFieldValue{0, 12.0, T0}}}, Tag{"t1", "t1", {TagFieldValue{0, 50.0, T0}}},
              Tag{"lang", "__Alert_Language", {TagFieldValue{0, 1031.0, T0}}},
              Tag{"ack", "Ack", {TagFieldValue{0, false, T0}}}, Tag{"off", "Off", {TagFieldValue{0, false, T0}}}});
    core->setAlertDefinitions({definition});

    EXPECT_EQ(tagCalls().count("readAll"), 0u);
    ASSERT_EQ(tagCalls().count("read"), 1u);
    EXPECT_EQ(lastReadIds(), (std::vector<std::string>{"t9", "t1", "lang", "ack", "off"}))
        << "in the order of the definitions; neither the large tag, nor the local or later tags of a name";
    auto const alerts = core->getAllCurrentAlarms();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].texts.at(0), "Tank 12 of %NGone%");
    EXPECT_EQ(currentValues->getCurrentLanguageId(), 1031u);
}

// At a start the alert definitions may reach the notifier before the tag
// definitions, which turn the texts' names into tags: the replay of the
// current values waits for them, so that an alert it raises shows its
// values.
TEST_F(AlertNotifierTest, AlertDefinitionsBeforeTheTagDefinitionsAreReplayedWhenTheyCome) {
    core.reset();
    core = build(nullptr, false);
    auto definition = levelAlarm(1);
    definition.texts = {{0, "Tank %NFill%"}};
    tagsRead({Tag{"t1", "t1", {TagFieldValue{0, 50.0, T0}}}, Tag{"t9", "Fill", {TagFieldValue{0, 12.0, T0}}}});
    core->setAlertDefinitions({definition});
    EXPECT_EQ(tagCalls().count("read"), 0u);
    EXPECT_TRUE(core->getAllCurrentAlarms().empty());

    core->onTagDefinitionsUpdated(makeTagDefinitionList({namedTag("t1", "t1"), namedTag("t9", "Fill")}));
    EXPECT_EQ(tagCalls().count("read"), 1u);
    auto const alerts = core->getAllCurrentAlarms();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].texts.at(0), "Tank 12");
    core->onTagDefinitionsUpdated(makeTagDefinitionList({namedTag("t1", "t1"), namedTag("t9", "Fill")}));
    EXPECT_EQ(tagCalls().count("read"), 1u) << "read once";
    EXPECT_EQ(tagCalls().count("readAll"), 0u);
}

// A retention turn holds the notifier's thread for its budget at most,
// however many old alerts wait: once it is spent the turn ends (one alert
// goes at least), and the next turn, a moment later, takes the next ones;
// the tag batches and requests queued meanwhile run between the turns.
TEST_F(AlertNotifierTest, ARetentionTurnEndsOnceItsBudgetIsSpentAndTheNextTakesTheRest) {
    std::ofstream(folder.path() / "Config.json") << R"({"Alert.LogDepth": 1})";
    core->setAlertDefinitions({levelAlarm(1)});
    for (int i = 0; i < 4; ++i) {
        level(1, 20, T0 + i * 2s);
        level(1, 0, T0 + i * 2s + 1s);
    }
    ASSERT_EQ(dao->getAll().size(), 4u);
    core.reset();
    databaseNow = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // Spent before the first deletion.
    retentionTurn = std::chrono::steady_clock::duration::zero();
    core = build();
    core->startDeleter();
    webCalls().clear();
    core->setAlertDefinitions({levelAlarm(1)});  // the first turn
    for (std::size_t left = 3;; --left) {
        EXPECT_EQ(dao->getAll().size(), left);
        EXPECT_EQ(std::get<0>(webCalls().lastArguments<std::vector<std::uint64_t>>("onAlertsDeleted")).size(), 1u);
        if (left == 0) break;
        core->deleteOldAlerts();
    }
    EXPECT_EQ(webCalls().count("onAlertsDeleted"), 4u);
}

// Retention spares the alerts that wait for the operator, also when the
// last definitions could not be taken and the current alerts are unknown.
TEST_F(AlertNotifierTest, RetentionAfterAFailedDefinitionUpdateDeletesNoOpenAlert) {
    std::ofstream(folder.path() / "Config.json") << R"({"Alert.LogDepth": 1})";
    core->setAlertDefinitions({levelAlarm(1, ActiveType::Acknowledgement), levelAlarm(2)});
    level(1, 20, T0);
    level(1, 0, T0 + 1s);  // gone, not acknowledged: it waits
    level(2, 20, T0);      // still coming
    ASSERT_EQ(core->getActiveAlarms().size(), 2u);
    databaseNow = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    core->startDeleter();
    calls(tagCache).setFailure("read", "Service not started");
    core->setAlertDefinitions({levelAlarm(1, ActiveType::Acknowledgement), levelAlarm(2)});
    ASSERT_TRUE(core->getAllCurrentAlarms().empty());
    core->deleteOldAlerts();
    EXPECT_EQ(dao->getAll().size(), 2u);
    EXPECT_EQ(webCalls().count("onAlertsDeleted"), 0u);
}

// The project's "Config.json" is read whole into a tree: one past its bound
// in bytes is refused with a line naming it, and no alert is deleted, as
// for a file that cannot be read.
TEST_F(AlertNotifierTest, AConfigFilePastItsBoundInBytesIsRefusedAndNothingIsDeleted) {
    auto const padding = std::string(ProjectFileBounds::MAX_SETTINGS_FILE_BYTES, ' ');
    std::ofstream(folder.path() / "Config.json") << R"({"Alert.LogDepth": 1)" << padding << "}";
    OstrelIot::Testing::LogCapture log;
    core->startDeleter();
    EXPECT_TRUE(log.contains("alert-notifier: Error reading attribute Alert.LogDepth from file " +
                             (folder.path() / "Config.json").string() +
                             ": \"Config.json\" takes 1048597 bytes, at most "
                             "1048576"))
        << log.dump();
    EXPECT_TRUE(log.containsExactly("alert-notifier: Won't delete old alerts from database")) << log.dump();
}

TEST_F(AlertNotifierTest, AFailingTagSnapshotClearsTheCurrentAlerts) {
    core->setAlertDefinitions({levelAlarm(1)});
    level(1, 20);
    calls(tagCache).setFailure("read", "Service not started");
    OstrelIot::Testing::LogCapture log;
    core->setAlertDefinitions({levelAlarm(1)});
    EXPECT_EQ(log.count("Couldn't handle new alert definitions, tried again every second. Error: Service not started"),
              1u);
    EXPECT_TRUE(core->getAllCurrentAlarms().empty());
}

}  // namespace

// The alert log keeps within its bound in bytes, and, once the disk is short
// of its free reserve, within the file it has then (at least a mebibyte: a
// small file would give up every ended alert): the retention pass (with
// no "Alert.LogDepth" at all) deletes its oldest ended alerts, a turn at a
// time, never an open one nor one that waits for the operator. New alerts
// are never refused: the newest are all there.
TEST_F(AlertNotifierTest, TheLogKeepsWithinItsBoundAndTheDisksReserveByDeletingItsOldestEndedAlerts) {
    struct Case {
        char const* name;
        std::uint64_t bound;
        bool diskShort;
        char const* warning;
    };
    auto const file = folder / "alert-logger.db";
    auto const logBytes = [&file] {
        SQLite::Database log(file.string(), SQLite::OPEN_READONLY);
        return databaseBytes(log);
    };
    for (auto const& c : {Case{"past the bound", 256 * 1024, false,
                               "of its bound of 262144 bytes (maxDatabaseBytes); its oldest ended alerts are deleted"},
                          Case{"disk short of its reserve", SQLiteAlertDAO::DEFAULT_MAX_DATABASE_BYTES, true,
                               "less than its reserve of 64 MiB, so the file keeps to 1048576 bytes (its size, at least 1048576"}}) {
        SCOPED_TRACE(c.name);
        core.reset();
        dao.reset();
        for (auto const* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
        maxDatabaseBytes = c.bound;
        availableDiskBytes = UINT64_MAX;
        databaseNow = T0 - 24h;
        core = build();
        webCalls().clear();
        OstrelIot::Testing::LogCapture log;
        core->setAlertDefinitions({levelAlarm(1, ActiveType::Acknowledgement), levelAlarm(2), levelAlarm(3)});
        level(1, 20, T0);
        level(1, 0, T0 + 1s);  // gone, not acknowledged: it waits
        level(2, 20, T0);      // still coming
        // The log's "now", which no deletion passes.
        databaseNow = T0 + 24h * 365;
        auto time = T0 + 2s;
        std::int64_t raised = 0;
        auto const toggle = [&](int count) {
            for (int i = 0; i < count; ++i, ++raised, time += 2s) {
                level(3, 20, time);
                level(3, 0, time + 1s);
            }
        };
        // Turns as the loop runs them, until one deletes nothing.
        auto const pass = [&] {
            for (auto turns = webCalls().count("onAlertsDeleted");;) {
                core->deleteOldAlerts();
                if (webCalls().count("onAlertsDeleted") == turns) break;
                turns = webCalls().count("onAlertsDeleted");
            }
        };

        toggle(1000);
        auto limit = c.bound;
        if (c.diskShort) {
            availableDiskBytes = FREE_SPACE_RESERVE - 1;
            limit = std::max(logBytes().file, DatabaseByteBound::MIN_BYTES);
        }
        pass();
        for (int step = 0; step < (c.diskShort ? 700 : 160); ++step) {
            toggle(50);
            pass();
        }

        auto const bytes = logBytes();
        EXPECT_LE(bytes.file, limit);
        EXPECT_LE(bytes.used, limit);
        EXPECT_GE(bytes.used, limit / 2) << "no more went than the room takes";
        SQLite::Database reader(file.string(), SQLite::OPEN_READONLY);
        SQLite::Statement ended(reader,
                                "SELECT COUNT(*), MIN(creationTime), MAX(creationTime) FROM notifications WHERE "
                                "definitionNumber = 3");
        ASSERT_TRUE(ended.executeStep());
        auto const kept = ended.getColumn(0).getInt64();
        EXPECT_GT(kept, 0);
        EXPECT_LT(kept, raised) << "nothing was deleted";
        EXPECT_EQ(ended.getColumn(2).getInt64(), toDb(time - 2s)) << "the newest alert is there";
        EXPECT_EQ((ended.getColumn(2).getInt64() - ended.getColumn(1).getInt64()) / 2000 + 1, kept)
            << "the oldest went first: the kept ones are the newest, all of them";
        EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM notifications WHERE definitionNumber IN (1, 2)").getInt(), 2);
        EXPECT_EQ(core->getActiveAlarms().size(), 2u);
        EXPECT_EQ(log.count("alert-notifier: Making room in the alert log (alert-logger.db)"), 1u) << log.dump();
        EXPECT_TRUE(log.contains(c.warning)) << log.dump();

        // A start's first pass makes room too, without "Alert.LogDepth".
        for (int step = 0; step < 40 && logBytes().used <= limit - limit / 8; ++step) toggle(50);
        core = build();
        webCalls().clear();
        core->setAlertDefinitions({levelAlarm(1, ActiveType::Acknowledgement), levelAlarm(2), levelAlarm(3)});
        EXPECT_EQ(webCalls().count("onAlertsDeleted"), 1u);
    }
}
