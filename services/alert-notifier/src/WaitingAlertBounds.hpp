#pragma once

#include "AlertEventPublisher.hpp"
#include "AlertStateChangeHandler.hpp"
#include "CurrentAlertsStore.hpp"
#include "IAlertDAO.hpp"

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace OstrelIot::AlertNotifier {

// An alert that has gone but waits for its acknowledgement or comment stays
// in memory (the current alerts, the active list, the lists' cache of open
// alerts) until an operator reacts. A session that toggles the trigger of
// such a definition raises one per toggle, hundreds a second: no operator
// reads past the first hundred of one definition, and a box of a few
// thousand alerts with texts of 4 KiB each is what the board can hold.
inline constexpr std::size_t MAX_WAITING_ALERTS_PER_DEFINITION = 100;
inline constexpr std::size_t MAX_WAITING_ALERT_BYTES = 32 * 1024 * 1024;

// What an alert the system ended carries as its comment: a "Comment" alert
// ends only with one, and the log has no column for who acted.
inline constexpr char const* SYSTEM_END_COMMENT = "Ended by the system: more alerts waited than are kept";

struct WaitingAlertLimits {
    std::size_t perDefinition = MAX_WAITING_ALERTS_PER_DEFINITION;
    std::size_t bytes = MAX_WAITING_ALERT_BYTES;
};

// Keeps the alerts that wait for the operator within the limits: before an
// alert is stored, the oldest ones whose trigger has gone are ended by the
// system, acknowledged (a "Comment" alert also commented) in the log at that
// moment, so that the log, the lists and a restart agree. An alert whose
// trigger has not gone is never ended so, nor the alert about to be stored.
// Used only on the alert notifier's thread.
class WaitingAlertBounds {
public:
    WaitingAlertBounds(std::shared_ptr<AlertEventPublisher> publisher,
                       std::shared_ptr<CurrentAlertsStore> currentAlerts, std::shared_ptr<IAlertDAO> alertDao,
                       std::unique_ptr<IAlertStateChangeHandler> stateChangeHandler, WaitingAlertLimits limits = {});

    // Room for one more alert of the definition that holds the bytes: of
    // the definition first, then, past the byte budget, of any definition.
    void makeRoomFor(std::uint64_t definitionNumber, std::size_t bytes, TimePoint now);

    // Notes a definition's alerts ended so; reportPass writes the line.
    void noteEnded(std::uint64_t definitionNumber, std::size_t count);
    // One line for the alerts ended since the last, whatever the number of
    // their definitions (one tag batch may end an alert of thousands), and
    // at most LogRepeatLimiter's lines a minute: a client's toggles set it
    // off. Called at the end of each pass (a turn of tag batches, a read of
    // the log). Not stored: the pass was rolled back, and nothing ended.
    void reportPass(bool stored = true);

    WaitingAlertLimits const& getLimits() const { return limits; }

    // One walk through the log's open alerts, newest first: which of them
    // stay waiting. Holds a number per definition.
    class Walk {
    public:
        explicit Walk(WaitingAlertLimits const& limits) : limits(limits) {}
        // False for an alert whose trigger has gone and that the limits
        // leave no room for, the newer ones having taken it.
        bool keeps(Alert const& alert);

    private:
        WaitingAlertLimits limits;
        std::unordered_map<std::uint64_t, std::size_t> perDefinition;
        std::size_t bytes = 0;
    };

private:
    // False when none has gone.
    bool endOldestGone(std::optional<std::uint64_t> definitionNumber, TimePoint now,
                       std::map<std::uint64_t, std::size_t>& ended);

    std::shared_ptr<AlertEventPublisher> publisher;
    std::shared_ptr<CurrentAlertsStore> currentAlerts;
    std::shared_ptr<IAlertDAO> alertDao;
    std::unique_ptr<IAlertStateChangeHandler> stateChangeHandler;
    WaitingAlertLimits limits;
    // A toggling trigger ends one alert per toggle.
    LogRepeatLimiter endedLines;
    // Ended since the last line: per definition (at most the project's
    // definitions), and in all.
    std::map<std::uint64_t, std::size_t> endedInPass;
    std::size_t endedInPassTotal = 0;
};

// Ends a logged alert that waited as the system does: acknowledged at the
// time where it was not, a "Comment" alert commented; its state follows.
void endAsSystem(Alert& alert, bool comment, TimePoint time);

}  // namespace OstrelIot::AlertNotifier
