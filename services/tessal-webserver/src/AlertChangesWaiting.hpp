#pragma once

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/LogText.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace OstrelIot::TessalWebserver {

// The alert notifier's changes that wait for the operator server's loop.
// The notifier publishes on its own thread, one change per alert raised,
// changed or ended, and never waits for the server: while the loop is busy
// (a page, a push step, a slow machine) a session that toggles a trigger
// raises hundreds of alerts a second, each with texts of up to 4 KiB per
// language. Queued one copy per change, they grew without a bound.
//
// Here they wait as the grids need them: one entry per alert, holding its
// newest state (a change replaces the one before it, which the grids would
// only have passed through), in the order the alerts first came. The bytes
// they hold are counted as the heap holds them (alertHeldBytes); past the
// bound the oldest waiting alerts that have ended are cut to their id: the
// loop takes them out of the grids at once, as the grids' cache takes out
// its oldest ended alerts past its own budget (they stay in the alert
// database). An alert that has not ended is never cut: those are the
// notifier's current alerts, which its own bounds hold.
//
// A full list of alerts (the notifier's start) replaces everything that
// waited, since it already holds those changes; the changes after it wait
// behind it.
//
// Thread-safe: put on the publishers' threads, take on the loop.
class AlertChangesWaiting {
public:
    // What an operator server may hold of waiting changes: a few seconds of
    // the fastest flood one session can raise, far more than the loop ever
    // leaves waiting when it keeps up.
    static constexpr std::size_t BYTE_BOUND = 8 * 1024 * 1024;

    explicit AlertChangesWaiting(std::size_t byteBound = BYTE_BOUND) : byteBound(byteBound) {}

    struct Change {
        Alert alert;
        // Cut past the bound: the alert leaves the grids; only its id and
        // definition are kept.
        bool leaves = false;
    };

    struct Taken {
        // The notifier's full list, to replace the grids' alerts first.
        std::optional<std::vector<Alert>> all;
        std::vector<Change> changes;
    };

    void put(Alert const& alert);
    void putAll(std::vector<Alert> const& alerts);
    // Everything that waits, emptied.
    Taken take();
    // Drops what waits: a new start reads the current alerts itself.
    void clear();

    // What the waiting changes hold on the heap, the full list left out.
    std::size_t heldBytes() const;
    bool empty() const;

private:
    struct Entry {
        Change change;
        std::size_t bytes = 0;
    };

    static std::size_t entryBytes(Change const& change);
    // Cuts the oldest ended alerts until the held bytes are within the
    // bound or no ended one is left whole.
    void makeRoom();

    std::size_t const byteBound;
    mutable std::mutex mutex;
    std::optional<std::vector<Alert>> all;
    std::vector<Entry> entries;
    // Alert id to its entry.
    std::unordered_map<std::uint64_t, std::size_t> places;
    // Entries that became ended alerts, in that order: the first to cut.
    std::deque<std::size_t> ended;
    std::size_t held = 0;
    // A flood cuts one alert per toggle.
    LogRepeatLimiter cutLines;
};

}  // namespace OstrelIot::TessalWebserver
