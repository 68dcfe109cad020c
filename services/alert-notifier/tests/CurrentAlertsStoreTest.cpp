/*
 * Checks the store that holds the alert definitions together with the current alerts raised from
 * them. Setting the definitions comes first, since it replaces the earlier definitions, drops the
 * current alerts and rebuilds the index from tag elements to the definitions depending on them.
 * Alerts are then added, looked up, listed and removed by definition number and alert id. The
 * store shares each alert with its callers through a shared pointer, so a state changed outside
 * affects the next query. Type and message box are taken from the definition, which is why alerts
 * of an unknown definition are treated apart.
 */
#include "CurrentAlertsStore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::AlertNotifier;
using namespace std::chrono_literals;

namespace {

TimePoint const T0{1'700'000'000'000ms};

AlertDefinition definition(std::uint64_t number, AlertType type = AlertType::Alert, bool messageBox = true) {
    AlertDefinition d;
    d.number = number;
    d.messageType = type;
    d.messageBox = messageBox;
    return d;
}

// Leaves the alert's own type at its default, since the store goes by the type of the definition.
std::shared_ptr<Alert> alert(std::uint64_t definitionNumber, std::uint64_t id, TimePoint created,
                             AlertState state = AlertState::Active) {
    auto a = std::make_shared<Alert>();
    a->definitionNumber = definitionNumber;
    a->id = id;
    a->creationTime = created;
    a->state = state;
    return a;
}

// Keeps the order of the list, so that comparing ids also checks the sorting.
std::vector<std::uint64_t> ids(std::vector<std::shared_ptr<Alert>> const& alerts) {
    std::vector<std::uint64_t> result;
    for (auto const& a : alerts) result.push_back(a->id);
    return result;
}

}  // namespace

TEST(CurrentAlertsStore, DefinitionsAndTheirDependentTags) {
    CurrentAlertsStore store;
    auto one = definition(1);
    one.triggerParameters = {{"7_0", {}, 0}, {"", 3.0, 1}, {"8_0", {}, 0}};
    one.acknowledgementTag = "9_0";
    one.disableMessageTriggering = "10_0";
    auto two = definition(2);
    two.triggerParameters = {{"7_0", {}, 0}};
    two.acknowledgementTag = "9_0";
    two.disableMessageTriggering = "10_0";
    // Added before the definitions are set, to show below that setting them drops it.
    store.addAlert(alert(5, 50, T0));
    store.setAlertDefinitions({one, two, definition(3)});

    EXPECT_TRUE(store.getAllCurrentAlerts().empty());  // definitions replace the current alerts too
    EXPECT_EQ(store.definitionCount(), 3u);
    using Numbers = std::vector<std::uint64_t>;
    // The definitions whose trigger reads the element.
    auto const readers = [&store](std::string const& element) {
        Numbers numbers;
        for (auto const input : store.getDependents().at(element).triggerInputs) {
            numbers.push_back(store.getEvaluationRecord(input.slot).definition->number);
        }
        return numbers;
    };
    EXPECT_EQ(readers("7_0"), (Numbers{1, 2}));
    EXPECT_EQ(readers("8_0"), (Numbers{1}));
    // The four are 7_0 and 8_0 from triggers, 9_0 for acknowledgement and 10_0 for disabling;
    // elements shared by both definitions count once.
    EXPECT_EQ(store.getDependents().size(), 4u);  // the constant names no element
    EXPECT_EQ(store.getDependents().at("9_0").acknowledgements, (Numbers{1, 2}));
    EXPECT_EQ(store.getDependents().at("10_0").disables, (Numbers{1, 2}));
    for (std::uint64_t n : {1, 2, 3}) EXPECT_TRUE(store.isAlertDefinitionActive(n));

    store.deactivateAlertDefinition(2);
    // Disabling an unknown number has no effect and does not throw.
    store.deactivateAlertDefinition(99);
    EXPECT_FALSE(store.isAlertDefinitionActive(2));
    store.activateAlertDefinition(2);
    // Enabling twice is the same as enabling once: there is no counter to balance.
    store.activateAlertDefinition(2);
    EXPECT_TRUE(store.isAlertDefinitionActive(2));

    store.deactivateAlertDefinition(1);
    store.setAlertDefinitions({one});  // every definition starts enabled again
    EXPECT_TRUE(store.isAlertDefinitionActive(1));
    // Definition 2 was enabled last, but it is no longer in the list and so counts as inactive.
    EXPECT_FALSE(store.isAlertDefinitionActive(2));

    store.addAlert(alert(1, 10, T0));
    store.setAlertDefinitions({});
    EXPECT_EQ(store.definitionCount(), 0u);
    EXPECT_TRUE(store.getAllCurrentAlerts().empty());
    EXPECT_TRUE(store.getDependents().empty());
    EXPECT_TRUE(store.getEvaluationRecords().empty());
}

TEST(CurrentAlertsStore, AddReplaceRemoveAndLookUp) {
    CurrentAlertsStore store;
    store.setAlertDefinitions({definition(1, AlertType::Warning)});
    auto const first = alert(1, 10, T0);
    store.addAlert(first);
    store.addAlert(alert(1, 11, T0 + 1s));
    store.addAlert(alert(7, 70, T0 + 2s));  // definition unknown to the store

    EXPECT_EQ(store.getAlertByAlertId(1, 10), first);
    EXPECT_EQ(store.getAlertByAlertId(1, 12), nullptr);
    // The look-up by id finds nothing for an unknown definition, although the alert is held and
    // the list by definition returns it.
    EXPECT_EQ(store.getAlertByAlertId(7, 70), nullptr);
    EXPECT_EQ(store.getAlertsByAlertDefinitionId(7).size(), 1u);
    EXPECT_EQ(ids(store.getAllCurrentAlerts()), (std::vector<std::uint64_t>{70, 11, 10}));
    EXPECT_TRUE(store.getAlertsByAlertDefinitionId(2).empty());
    EXPECT_TRUE(store.filterByAlertType(*first, AlertType::Warning));
    EXPECT_FALSE(store.filterByAlertType(*first, AlertType::Alert));
    // The front is alert 70, the newest. Its definition is unknown, so there is no type to match.
    EXPECT_FALSE(store.filterByAlertType(*store.getAllCurrentAlerts().front(), AlertType::Alert));

    // The same definition and id replaces; changes made through a handed-out pointer are seen.
    auto const replacement = alert(1, 10, T0 + 5s);
    store.addAlert(replacement);
    EXPECT_EQ(store.getAlertByAlertId(1, 10), replacement);
    // Only the test still holds the replaced alert: the store has let go of its pointer.
    EXPECT_EQ(first.use_count(), 1);
    // Still two, ids 10 and 11: the replacement took the place of the old alert.
    EXPECT_EQ(store.getAlertsByAlertDefinitionId(1).size(), 2u);
    store.getAlertByAlertId(1, 10)->state = AlertState::Ended;
    EXPECT_EQ(replacement->state, AlertState::Ended);

    store.removeAlert(1, 10);
    // Removing an alert again, or one of an unknown definition, changes nothing.
    store.removeAlert(1, 10);
    store.removeAlert(42, 1);
    EXPECT_EQ(ids(store.getAllCurrentAlerts()), (std::vector<std::uint64_t>{70, 11}));
    EXPECT_EQ(ids(store.getAlertsByFilter([](auto const& a) { return a->definitionNumber == 1; })),
              (std::vector<std::uint64_t>{11}));
}

TEST(CurrentAlertsStore, ActiveListByTypeRankThenNewest) {
    CurrentAlertsStore store;
    store.setAlertDefinitions({definition(1, AlertType::Alert), definition(2, AlertType::Warning),
                               definition(3, AlertType::Info), definition(4, AlertType::Message),
                               definition(5, AlertType::Logging), definition(6, AlertType::State),
                               definition(7, AlertType::Alert, false)});
    // The alert's own type is not looked at.
    auto older = alert(1, 1, T0);
    // With its own type this alert would sort behind the warning; by its definition it stays with
    // the alerts of the first rank.
    older->alertType = AlertType::Info;
    store.addAlert(older);
    store.addAlert(alert(2, 2, T0 + 1s));
    store.addAlert(alert(3, 3, T0 + 2s));
    store.addAlert(alert(4, 4, T0 + 3s));
    store.addAlert(alert(5, 5, T0 + 5s));
    store.addAlert(alert(6, 6, T0 + 4s));
    store.addAlert(alert(1, 7, T0 + 6s, AlertState::GoneUnacknowledged));
    store.addAlert(alert(1, 8, T0 + 7s, AlertState::GoneUnacknowledgedUncommented));
    store.addAlert(alert(1, 9, T0 + 8s, AlertState::ActiveAcknowledged));  // not waiting
    store.addAlert(alert(1, 10, T0 + 8s, AlertState::Ended));
    store.addAlert(alert(1, 11, T0 + 8s, AlertState::ActiveCommented));
    store.addAlert(alert(7, 12, T0 + 9s));   // no message box
    store.addAlert(alert(99, 13, T0 + 9s));  // unknown definition
    store.deactivateAlertDefinition(2);      // disabled still shows

    // Definition 1 comes first with 8, 7 and 1, newest to oldest, then the warning 2 and the info
    // 3. Ids 5, 6 and 4 follow by time alone (5, 4 and 3 seconds after T0), although their types
    // differ.
    EXPECT_EQ(ids(store.getActiveAlerts()), (std::vector<std::uint64_t>{8, 7, 1, 2, 3, 5, 6, 4}));
    // Eight are listed above; the other five, 9 to 13, are left out of that list but remain
    // current.
    EXPECT_EQ(store.getAllCurrentAlerts().size(), 13u);
    // A value outside the enumeration still gets a rank instead of failing.
    EXPECT_EQ(CurrentAlertsStore::alertTypeOrder(static_cast<AlertType>(42)), 3);
    // Comparing needs both definitions, so alerts of unknown ones must be filtered out before
    // sorting.
    EXPECT_THROW(store.sortByTypeAndTime(*alert(99, 1, T0), *older), std::out_of_range);
}

TEST(CurrentAlertsStore, NewestAlertWaitingForAcknowledgement) {
    CurrentAlertsStore store;
    store.setAlertDefinitions({definition(1)});
    EXPECT_EQ(store.getNewestActiveOrAcknowledgementRequiredAlert(1), nullptr);
    store.addAlert(alert(1, 1, T0, AlertState::Active));
    store.addAlert(alert(1, 2, T0 + 1s, AlertState::GoneUnacknowledged));
    store.addAlert(alert(1, 3, T0 + 2s, AlertState::ActiveAcknowledged));
    store.addAlert(alert(1, 4, T0 + 3s, AlertState::GoneUncommented));
    // Alerts 3 and 4 are newer but wait for no acknowledgement: one is acknowledged already, the
    // other lacks only a comment.
    EXPECT_EQ(store.getNewestActiveOrAcknowledgementRequiredAlert(1)->id, 2u);
    store.addAlert(alert(1, 5, T0 + 4s, AlertState::GoneUnacknowledgedUncommented));
    EXPECT_EQ(store.getNewestActiveOrAcknowledgementRequiredAlert(1)->id, 5u);
    // The states change behind the store's back, so the answer has to come from the states at the
    // time of the call, not from a remembered result. With 5 and 2 settled, the oldest alert is
    // next.
    store.getAlertByAlertId(1, 5)->state = AlertState::Ended;
    store.getAlertByAlertId(1, 2)->state = AlertState::GoneUncommented;
    EXPECT_EQ(store.getNewestActiveOrAcknowledgementRequiredAlert(1)->id, 1u);
    store.getAlertByAlertId(1, 1)->state = AlertState::ActiveCommented;
    EXPECT_EQ(store.getNewestActiveOrAcknowledgementRequiredAlert(1), nullptr);
}
