#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace OstrelIot {

// A value handed to a loop of which only the newest counts: a whole list
// that replaces the one before (the tag definitions after a change). One that
// still waits for the loop is replaced by a newer one, so that a flood of
// them while the loop is busy holds one value, not one per call, and the loop
// works through the newest only, not through every step in between.
//
// The loop is asked to take it once per value that arrives while none is
// asked for: `put` says when the caller has to queue a take. A take queued
// on a loop that stopped before it ran is never run; `round` names the loop
// it was queued on (ServiceRuntime counts its starts), so that the next
// loop is asked again. Thread-safe.
template <class T>
class NewestWaiting {
public:
    // Keeps `value` as the one to take. True when the caller must queue a
    // take on the loop of `round` (none is queued there yet).
    bool put(T value, std::uint64_t round) {
        std::lock_guard lock(mutex);
        waiting = std::move(value);
        if (askedOn == round) return false;
        askedOn = round;
        return true;
    }

    // On the loop: the value put last, unless an earlier take had it.
    std::optional<T> take() {
        std::lock_guard lock(mutex);
        askedOn = NONE;
        return std::exchange(waiting, std::nullopt);
    }

    bool holds() const {
        std::lock_guard lock(mutex);
        return waiting.has_value();
    }

private:
    static constexpr std::uint64_t NONE = 0;
    mutable std::mutex mutex;
    std::optional<T> waiting;
    std::uint64_t askedOn = NONE;
};

}  // namespace OstrelIot
