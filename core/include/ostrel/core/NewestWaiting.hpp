#pragma once

#include "ostrel/core/LoopHandOver.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace OstrelIot {

// A value handed to a loop of which only the newest counts: a whole list
// that replaces the one before (the tag definitions after a change). One that
// still waits for the loop is replaced by a newer one, so that a flood of
// them while the loop is busy holds one value, not one per call, and the loop
// works through the newest only, not through every step in between.
//
// A LoopHandOver whose merge keeps the newest: `put` says when the caller
// has to queue a take on the loop of `round`. Thread-safe.
template <class T>
class NewestWaiting {
public:
    // Keeps `value` as the one to take. True when the caller must queue a
    // take on the loop of `round` (none is queued there yet).
    bool put(T value, std::uint64_t round) {
        return waiting.put(round, [&value](auto& locked) { locked.held = std::move(value); });
    }

    // On the loop: the value put last, unless an earlier take had it.
    std::optional<T> take() {
        return waiting.take([](auto& locked) { return std::exchange(locked.held, std::nullopt); });
    }

    bool holds() const {
        return waiting.look([](std::optional<T> const& held) { return held.has_value(); });
    }

private:
    LoopHandOver<std::optional<T>> waiting;
};

}  // namespace OstrelIot
