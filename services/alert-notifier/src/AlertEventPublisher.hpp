#pragma once

#include "AlertSystemVariablesHandler.hpp"
#include "CurrentAlertsStore.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/Alert.hpp"
#include "ostrel/core/AlertType.hpp"
#include "ostrel/core/TagValue.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace OstrelIot::AlertNotifier {

// Everything the alert notifier tells the rest of the system about its
// alerts: alert updates, the active list, the message-display and
// acknowledgement-state tags, the system variables.
//
// Outside a tag batch each report goes out at once. Inside one (begin to
// flush) the reports wait: the batch's alerts are committed to the alert
// database in one transaction, and nobody may hear of an alert before it is
// durable. The waiting alert updates and tag writes then go out in their
// order; the active list goes out once, after them, since every receiver
// only needs the newest list (a thousand alerts raised in one batch would
// otherwise copy the whole list a thousand times); the system variables
// are checked once per alert type touched.
//
// The active list is kept here in its order and changed by each alert
// update as it is reported, so that a change costs the alert that changed:
// the list is sent as it stands, not filtered, sorted and copied from every
// current alert each time. An alert that enters or leaves the list waits
// beside it, in order, until the list is read or sent, and they are merged
// in one pass: one tag batch may raise thousands of alerts of message-box
// definitions, each of which, put into its place at once, moved every
// older alert of the list.
class AlertEventPublisher {
public:
    AlertEventPublisher(std::shared_ptr<IBroker> broker, std::shared_ptr<CurrentAlertsStore> currentAlerts,
                        std::shared_ptr<IAlertSystemVariablesHandler> systemVariables);

    void alertUpdated(Alert const& alert, std::int32_t kind);
    void activeAlertsChanged();
    void writeTag(std::string const& tagId, TagValue const& value, std::uint32_t index);
    void systemVariablesChanged(AlertType type);

    // The current alerts were replaced (new definitions, a batch's changes
    // taken back): the active list is taken from them again.
    void rebuildActiveList();
    std::vector<Alert> const& activeList() {
        settleActiveList();
        return active;
    }
    // Moves the alert to where its new state puts it in the active list, or
    // out of it; every update reported does so too.
    void trackActive(Alert const& alert);

    bool inBatch() const { return batch; }
    // What the alert updates waiting in the batch hold (alertHeldBytes):
    // each carries its alert whole, texts and all.
    std::size_t waitingBytes() const { return waitingAlertBytes; }
    void beginBatch();
    // Sends what waited; with durable false (the batch could not be stored)
    // it is dropped instead.
    void flush(bool durable);

private:
    struct TagWrite {
        std::string tagId;
        TagValue value;
        std::uint32_t index;
    };

    // Where an alert stands in the active list: by its definition's type
    // rank, newest first, then by id.
    struct ActiveKey {
        int rank = 0;
        TimePoint creationTime{};
        std::uint64_t id = 0;

        bool operator<(ActiveKey const& other) const {
            if (rank != other.rank) return rank < other.rank;
            if (creationTime != other.creationTime) return creationTime > other.creationTime;
            return id < other.id;
        }
        bool operator==(ActiveKey const&) const = default;
    };

    void publishActiveAlerts();
    // Throws std::out_of_range for an alert whose definition is unknown:
    // the definitions change only with a rebuild.
    ActiveKey activeKeyOf(Alert const& alert) const;
    // Merges the changes waiting into the list.
    void settleActiveList();

    std::shared_ptr<IBroker> broker;
    std::shared_ptr<CurrentAlertsStore> currentAlerts;
    std::shared_ptr<IAlertSystemVariablesHandler> systemVariables;
    // In the order of CurrentAlertsStore::getActiveAlerts, the id last.
    std::vector<Alert> active;
    // The alerts that enter the list (or change while they wait to), and
    // those that leave it (none), not merged yet.
    std::map<ActiveKey, std::optional<Alert>> activeChanges;
    bool batch = false;
    std::vector<std::variant<AlertUpdate, TagWrite>> waiting;
    std::size_t waitingAlertBytes = 0;
    bool activeListChanged = false;
    std::set<AlertType> typesChanged;
};

}  // namespace OstrelIot::AlertNotifier
