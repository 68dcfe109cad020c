#pragma once

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/AlertDefinition.hpp"
#include "ostrel/core/LoopDiskTurn.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace OstrelIot::AlertNotifier {

// The values an alert's texts showed when it was raised, by placeholder key.
using DynamicTexts = std::unordered_map<std::string, TagValue>;
// One alert as read from the log, with its dynamic texts.
using AlertEntry = std::pair<Alert, DynamicTexts>;

// The most alerts one retention pass deletes. A log of a session that
// toggled a trigger for days holds millions past the cut-off once the
// retention period is shortened: one pass for them all would hold the
// notifier's thread (and its stop) for minutes and publish millions of ids
// at once.
inline constexpr std::size_t RETENTION_BATCH = 2'000;
// The longest one retention turn holds the notifier's thread on the log,
// beyond the wait for another connection's lock: a turn deletes until it is
// spent (always one alert at least) and the next turn follows, with the tag
// batches and requests queued meanwhile between them.
inline constexpr std::chrono::milliseconds RETENTION_TURN = LOOP_DISK_TURN;

// What a walk through the log visits next.
enum class AlertWalk { Every, OpenOnly, Stop };

// The definitions by when their alerts end, which tells, from the times and
// the comment of a logged alert, whether it may still be open: the walk
// through the open alerts reads no other. An alert of a definition in none
// of the lists has ended.
struct OpenAlertKinds {
    // Open while not gone.
    std::vector<std::uint64_t> untilGone;
    // Open until acknowledged and gone.
    std::vector<std::uint64_t> untilAcknowledgedAndGone;
    // Open while not acknowledged.
    std::vector<std::uint64_t> untilAcknowledged;
    // Open while not commented, or acknowledged and not gone.
    std::vector<std::uint64_t> untilCommented;
    // Open whatever it holds.
    std::vector<std::uint64_t> always;
};

// The log of every alert raised, with versioned definition data and texts.
class IAlertDAO {
public:
    virtual ~IAlertDAO() = default;
    // Versions the data and texts of the project's complete definition list.
    virtual void updateAlertDefinitions(std::vector<AlertDefinition> const& definitions) = 0;
    // The new alert's id; the id of an alert logged for the same definition
    // and creation time that is not gone yet, which is then left as it is.
    // An alert that has gone is never taken again: a new alert that took its
    // id could never end, its gone time being set already.
    virtual std::uint64_t createAlert(std::uint64_t definitionNumber, TimePoint creationTime,
                                      DynamicTexts const& dynamicTexts) = 0;
    // The earliest creation time a new alert of the definition may have:
    // not before its current version of data and texts began in the log (an
    // earlier alert would read back with an older version or, before the
    // first one, not at all), and not before the definition's newest logged
    // alert, so that its alerts follow each other in time. Empty when the
    // log sets no limit.
    virtual std::optional<TimePoint> earliestCreationTime(std::uint64_t /*definitionNumber*/) const {
        return std::nullopt;
    }
    // Every logged alert, newest first.
    virtual std::vector<AlertEntry> getAll() = 0;
    // Visits the logged alerts newest first, a page at a time, each as it
    // is read: the visit tells whether to go on through every alert, only
    // through those that may not have ended (by the kinds given), or stop.
    virtual void walkNewestFirst(OpenAlertKinds const& open, std::function<AlertWalk(AlertEntry&)> const& visit) = 0;
    // The number of the definition that raised the alert; empty when no
    // alert has the id.
    virtual std::optional<std::uint64_t> definitionNumberOf(std::uint64_t id) = 0;
    // The alert as it reads after the change; empty when it was gone already
    // or does not exist.
    virtual std::optional<AlertEntry> setGoneTime(std::uint64_t id, TimePoint time) = 0;
    // The same without reading the alert back: whether it was set here.
    virtual bool markGone(std::uint64_t id, TimePoint time) { return setGoneTime(id, time).has_value(); }
    // The alerts this call acknowledged, in request order. Those of a
    // definition of `endWhenAcknowledged` (an acknowledgement ends them)
    // have gone at the time, in the same change: a reaction stored without
    // the end it makes would leave an ended alert that no retention reaches
    // and that no later reaction ends.
    virtual std::vector<AlertEntry> acknowledgeAlerts(std::vector<AlertRequest> const& requests, TimePoint time,
                                                      std::vector<std::uint64_t> const& endWhenAcknowledged) = 0;
    // Comments (and acknowledges, where not done yet) the alerts; the
    // commented alerts in request order. An alert of a definition of
    // `keptComments` that has a comment keeps it and is left unchanged; one
    // acknowledged here ends as acknowledgeAlerts ends it.
    virtual std::vector<AlertEntry> comment(std::vector<AlertRequest> const& requests, std::string const& text,
                                            TimePoint time, std::vector<std::uint64_t> const& keptComments,
                                            std::vector<std::uint64_t> const& endWhenAcknowledged) = 0;
    // Ends alerts that waited for the operator as the system does: each is
    // acknowledged at the time where it was not, and with a comment it is
    // commented where it had none; in one change. Nothing is read back.
    virtual void endWaiting(std::vector<std::uint64_t> const& ids, std::optional<std::string> const& comment,
                            TimePoint time) = 0;
    // Calls done once the changes made so far are on the disk (false when
    // they could not be synced), off the caller's thread or at once: a
    // change is committed without a sync, and one answered as done is
    // answered through this, so that the loop never waits for a flush.
    virtual void whenSynced(std::function<void(bool synced)> done) { done(true); }
    // Between the two, the changes of one tag batch go into the database as
    // one transaction, committed by endBatch; each alert stays whole on its
    // own. endBatch raises the failure of the commit. As every commit, it is
    // synced a moment later by a thread of the log's own.
    virtual void beginBatch() {}
    virtual void endBatch() {}
    // Deletes the alerts created before the cut-off that have gone, except
    // the kept ones (alerts still waiting for the operator), the oldest
    // first, at most RETENTION_BATCH of them and no more once `budget` is
    // spent (one at least); the ids of the deleted alerts. An alert whose
    // trigger has not gone is never deleted, whatever the caller keeps. A
    // power cut before the deletion's sync may bring the alerts back, and
    // the next pass deletes them again.
    virtual std::vector<std::uint64_t> deleteAllOlderThen(TimePoint cutoff, std::vector<std::uint64_t> const& keepIds,
                                                          std::chrono::steady_clock::duration budget) = 0;
    // The same with no budget.
    std::vector<std::uint64_t> deleteAllOlderThen(TimePoint cutoff, std::vector<std::uint64_t> const& keepIds) {
        return deleteAllOlderThen(cutoff, keepIds, std::chrono::steady_clock::duration::max());
    }
    // While the log must make room (its rows use nearly all of its bound in
    // bytes, or the disk is short of its free reserve: DatabaseByteBound),
    // deletes its oldest ended alerts whatever their age, as
    // deleteAllOlderThen with the log's "now" for the cut-off, as many as
    // the bytes to free take; the ids of the deleted alerts. The bound is
    // looked at here, once per turn of the retention pass, never per alert.
    virtual std::vector<std::uint64_t> makeRoom(std::vector<std::uint64_t> const& /*keepIds*/,
                                                std::chrono::steady_clock::duration /*budget*/) {
        return {};
    }
};

}  // namespace OstrelIot::AlertNotifier
