#include "AlertHelper.hpp"
#include "AlertNotifierFixture.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using namespace OstrelIot::AlertNotifier;
using namespace OstrelIot::AlertNotifier::Testing;

namespace {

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
            webCalls().clear();
            tagCalls().clear();

            handler.handleNewAlertState(*alert, definition, AlertAction::TriggerOrGone);

            EXPECT_EQ(alert->state, row.expected);
            bool const crossed =
                AlertHelper::ACTIVE_STATES.contains(old) != AlertHelper::ACTIVE_STATES.contains(row.expected);
            std::vector<std::string> expectedEvents;
            if (crossed) expectedEvents.push_back("onActiveAlertsUpdated");
            expectedEvents.push_back("onAlertUpdated");
            EXPECT_EQ(alertEvents(), expectedEvents);
            bool const ended = row.expected == Ended;
            EXPECT_EQ(lastUpdate().type, ended ? 3 : 2);
            EXPECT_EQ(lastUpdate().alert.state, row.expected);
            EXPECT_EQ(tagCalls().count("writeTag"), ended ? 1u : 0u);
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
    auto definition = levelAlarm(1, static_cast<ActiveType>(9));
    Alert alert;
    alert.state = AlertState::GoneUncommented;
    alert.goneTime = T0;
    handler.handleNewAlertState(alert, definition, AlertAction::TriggerOrGone);
    EXPECT_EQ(alert.state, AlertState::GoneUncommented);
    EXPECT_EQ(lastUpdate().type, 2);

    struct Row {
        AlertAction action;
        AlertState state;
        int kind;
    };
    for (auto const& row : {Row{AlertAction::Comment, AlertState::ActiveAcknowledged, 2},
                            Row{AlertAction::Acknowledgement, AlertState::ActiveAcknowledged, 2},
                            Row{AlertAction::TriggerOrGone, AlertState::Ended, 3}}) {
        webCalls().clear();
        Alert orphan;
        handler.handleNewAlertState(orphan, std::nullopt, row.action);
        EXPECT_EQ(orphan.state, row.state);
        EXPECT_EQ(alertEvents(), std::vector<std::string>{"onAlertUpdated"});
        EXPECT_EQ(lastUpdate().type, row.kind);
    }
    EXPECT_EQ(tagCalls().count("writeTag"), 0u);
}

}  // namespace
