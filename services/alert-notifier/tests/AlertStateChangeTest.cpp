/*
 * Tests that drive a state-change handler and an event publisher against the fixture's recorded
 * web and tag calls. The first two set up an alert, pass it to the handler, then check the state
 * written back into that alert, the names and order of the events, the type of the last update and
 * the write to the display tag. The recordings are shared by all steps of a test, so they are
 * cleared before a step whose calls are compared exactly. The last test bypasses the handler and
 * times the publisher's active list directly, comparing two insert positions within the same run.
 */
#include "AlertHelper.hpp"
#include "AlertNotifierFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::AlertNotifier;
using namespace OstrelIot::AlertNotifier::Testing;

namespace {

// One cell of the rule: kind is cast to ActiveType, and the three flags decide which of
// acknowledgeTime, goneTime and comment are set on the alert before the handler runs.
struct StateRow {
    int kind;
    bool acknowledged;
    bool gone;
    bool commented;
    AlertState expected;
};

class AlertStateChangeTest : public AlertNotifierTest {
protected:
    std::shared_ptr<AlertEventPublisher> publisher() {
        auto systemVariables = std::make_shared<AlertSystemVariablesHandler>(currentValues, currentAlerts, broker);
        return std::make_shared<AlertEventPublisher>(broker, currentAlerts, systemVariables);
    }
};

// Every cell of the state rule, each from the state the alert had before the
// change, so that the active-list event is checked for entering and leaving.
TEST_F(AlertStateChangeTest, EveryCellOfTheStateRuleWithItsEvents) {
    using enum AlertState;
    std::vector<StateRow> const rows{
        {0, false, false, false, Active},
        {0, false, true, false, Ended},
        {0, true, false, false, ActiveAcknowledged},
        {0, true, true, false, Ended},
        {1, false, false, false, Active},
        {1, false, true, false, GoneUnacknowledged},
        {1, true, false, false, ActiveAcknowledged},
        {1, true, true, false, Ended},
        {2, false, false, false, Active},
        {2, false, true, false, GoneUnacknowledged},
        {2, true, false, false, Ended},
        {2, true, true, false, Ended},
        {3, false, false, false, Active},
        {3, false, true, false, GoneUnacknowledgedUncommented},
        {3, true, false, false, ActiveAcknowledged},
        {3, true, true, false, GoneUncommented},
        {3, false, false, true, Ended},
        {3, false, true, true, Ended},
        {3, true, false, true, ActiveCommented},
        {3, true, true, true, Ended},
    };
    // Ended is left out as a starting state. The 20 rows times these 6 states give 120 cases, and
    // the expected state depends on the row alone, never on the state before.
    std::vector<AlertState> const before{Active,          GoneUnacknowledged, ActiveAcknowledged,
                                         ActiveCommented, GoneUncommented,    GoneUnacknowledgedUncommented};
    auto const events = publisher();
    AlertStateChangeHandler handler(events, currentAlerts);
    for (auto const& row : rows) {
        for (auto const old : before) {
            SCOPED_TRACE(testing::Message()
                         << "kind " << row.kind << " ack " << row.acknowledged << " gone " << row.gone << " comment "
                         << row.commented << " from " << static_cast<int>(old));
            auto definition = levelAlarm(1, static_cast<ActiveType>(row.kind));
            // Set before the definition is handed over, because currentAlerts receives it through
            // an initializer list, which copies it, while the handler gets a pointer to this local
            // one. The name is expected to come out as tag "display" with index 3.
            definition.messageDisplayTag = "display_3";
            currentAlerts->setAlertDefinitions({definition});
            auto alert = std::make_shared<Alert>();
            alert->id = 7;
            alert->definitionNumber = 1;
            alert->state = old;
            if (row.acknowledged) alert->acknowledgeTime = T0;
            if (row.gone) alert->goneTime = T0;
            if (row.commented) alert->comment = "seen";
            currentAlerts->addAlert(alert);
            // Cleared after the setup, so that the exact comparisons below see only what the
            // handler itself causes.
            webCalls().clear();
            tagCalls().clear();

            handler.handleNewAlertState(*alert, &definition, AlertAction::TriggerOrGone);

            EXPECT_EQ(alert->state, row.expected);
            // True only when exactly one of the two states is in ACTIVE_STATES; a move between two
            // members, or between two non-members, expects no list event.
            bool const crossed =
                AlertHelper::ACTIVE_STATES.contains(old) != AlertHelper::ACTIVE_STATES.contains(row.expected);
            // The vectors are compared element by element, so the order counts too: the list event
            // has to come before the alert's own update.
            std::vector<std::string> expectedEvents;
            if (crossed) expectedEvents.push_back("onActiveAlertsUpdated");
            expectedEvents.push_back("onAlertUpdated");
            EXPECT_EQ(alertEvents(), expectedEvents);
            bool const ended = row.expected == Ended;
            EXPECT_EQ(lastUpdate().type, ended ? 3 : 2);
            EXPECT_EQ(lastUpdate().alert.state, row.expected);
            EXPECT_EQ(tagCalls().count("writeTag"), ended ? 1u : 0u);
            // The arguments are read only where a write is expected. Ending an alert writes false
            // to its display bit, once and without a session.
            if (ended) {
                auto const [tagId, value, index, session] =
                    tagCalls().lastArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>(
                        "writeTag");
                EXPECT_EQ(tagId, "display");
                EXPECT_EQ(index, 3u);
                EXPECT_EQ(value, TagValue(false));
                EXPECT_FALSE(session.has_value());
            }
        }
    }
}

TEST_F(AlertStateChangeTest, UnknownKindKeepsTheStateAndAMissingDefinitionDecidesByTheAction) {
    auto const events = publisher();
    AlertStateChangeHandler handler(events, currentAlerts);
    // 9 lies outside the kinds 0 to 3 of the table above. The state stays as it was although
    // goneTime is set, yet an update of type 2 still goes out.
    auto definition = levelAlarm(1, static_cast<ActiveType>(9));
    Alert alert;
    alert.state = AlertState::GoneUncommented;
    alert.goneTime = T0;
    handler.handleNewAlertState(alert, &definition, AlertAction::TriggerOrGone);
    EXPECT_EQ(alert.state, AlertState::GoneUncommented);
    EXPECT_EQ(lastUpdate().type, 2);

    struct Row {
        AlertAction action;
        AlertState state;
        // Here kind is the expected type of the update, 2 or 3, not an ActiveType as in StateRow.
        int kind;
    };
    for (auto const& row : {Row{AlertAction::Comment, AlertState::ActiveAcknowledged, 2},
                            Row{AlertAction::Acknowledgement, AlertState::ActiveAcknowledged, 2},
                            Row{AlertAction::TriggerOrGone, AlertState::Ended, 3}}) {
        webCalls().clear();
        // A fresh alert without acknowledge time, gone time or comment for each action, so only
        // the action can account for the different results.
        Alert orphan;
        handler.handleNewAlertState(orphan, nullptr, row.action);
        EXPECT_EQ(orphan.state, row.state);
        EXPECT_EQ(alertEvents(), std::vector<std::string>{"onAlertUpdated"});
        EXPECT_EQ(lastUpdate().type, row.kind);
    }
    // Tag calls are not cleared in this test, so this covers every step, including the orphan that
    // ended: without a definition there is no display tag to write.
    EXPECT_EQ(tagCalls().count("writeTag"), 0u);
}

// An alert enters the active list at the cost of its own place, wherever
// that is: compared within the run, the cost per alert raised newer than
// 20,000 listed alerts (each one's place at the head of the list) against
// that per alert raised older than all of them (each at its tail). Each
// put into its place at once moved every older alert of the list: about a
// thousand times the cost at the tail.
TEST_F(AlertStateChangeTest, AnAlertEntersTheActiveListAtTheCostOfItsPlaceAlone) {
    using Clock = std::chrono::steady_clock;
    constexpr std::uint64_t LISTED = 20'000;
    constexpr std::uint64_t RAISED = 2'000;
    auto const definition = levelAlarm(1, ActiveType::Acknowledgement);
    auto const add = [this](std::uint64_t id, TimePoint time) {
        auto alert = std::make_shared<Alert>();
        alert->id = id;
        alert->definitionNumber = 1;
        alert->creationTime = time;
        alert->texts = {{0, "Level high"}};
        currentAlerts->addAlert(alert);
        return alert;
    };
    auto const round = [&](bool newer) {
        currentAlerts->setAlertDefinitions({definition});
        auto const events = publisher();
        for (std::uint64_t id = 1; id <= LISTED; ++id) add(id, T0 + std::chrono::milliseconds(id));
        // Builds the list before the raised alerts are added, so that those can enter it only
        // through trackActive.
        events->rebuildActiveList();
        std::vector<std::shared_ptr<Alert>> raised;
        for (std::uint64_t i = 1; i <= RAISED; ++i) {
            // Offsets in milliseconds from T0: the listed alerts hold 1 to 20,000, newer ones get
            // 20,001 to 22,000 and older ones -1 to -2,000. The cast comes before the minus
            // because negating the unsigned i would wrap around.
            auto const at = newer ? static_cast<std::int64_t>(LISTED + i) : -static_cast<std::int64_t>(i);
            raised.push_back(add(LISTED + i, T0 + std::chrono::milliseconds(at)));
        }
        auto const start = Clock::now();
        for (auto const& alert : raised) events->trackActive(*alert);
        // Read inside the timed span, so that any work the publisher puts off until the list is
        // asked for is counted as well.
        auto const& list = events->activeList();
        auto const spent = Clock::now() - start;
        EXPECT_EQ(list.size(), LISTED + RAISED);
        // Newest first: the last raised leads, or the first raised follows the listed.
        EXPECT_EQ(list.front().id, newer ? LISTED + RAISED : LISTED);
        // By id, the newer batch gives 22,000 down to 1; the older one gives 20,000 down to 1,
        // followed by 20,001 up to 22,000.
        EXPECT_EQ(list.back().id, newer ? 1 : LISTED + RAISED);
        return spent;
    };
    // The best of a few rounds of each, taken in turn: a round the machine
    // interrupted says nothing, nor does a busy moment that one kind alone met.
    auto atTail = Clock::duration::max();
    // Starting from the largest duration lets the first round always replace it.
    auto atHead = Clock::duration::max();
    for (int turn = 0; turn < 3; ++turn) {
        atTail = std::min(atTail, round(false));
        atHead = std::min(atHead, round(true));
    }
    auto const perAlert = [](Clock::duration spent) {
        return std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(RAISED);
    };
    // The limit is a ratio, so the speed of the machine largely cancels out: with 100 ns at the
    // tail, the head must stay below 1,000 ns.
    EXPECT_LT(perAlert(atHead), 10 * perAlert(atTail))
        << "ns per alert: " << perAlert(atHead) << " at the head, " << perAlert(atTail) << " at the tail";
}

}  // namespace
