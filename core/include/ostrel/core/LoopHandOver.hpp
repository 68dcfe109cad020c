#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

namespace OstrelIot {

// What other threads hand to a service's loop, held here until the loop
// takes it. Publishers put under one lock and the loop is asked to take once
// for all that comes before it does: a flood while the loop is busy queues
// one piece of work on it, not one per call, and the loop works through what
// waits at once. How a new piece merges with what waits is the holder's own
// (a list that replaces the one before, one entry per item, a queue kept in
// order), and so is what it does past its bound; the bytes it holds are
// counted here, as the heap holds them, next to that bound.
//
// A take queued on a loop that stopped before it ran is never run; `round`
// names the loop it was queued on (ServiceRuntime counts its starts), so
// that the next loop is asked again. A holder that learns of the stop itself
// (its post fails) passes any round and calls endAsk. Thread-safe.
template <class Held>
class LoopHandOver {
public:
    static constexpr std::size_t NO_BOUND = std::numeric_limits<std::size_t>::max();

    // What a put or a take sees, under the lock.
    struct Locked {
        Held& held;
        // What `held` holds on the heap, kept by the holder's merge.
        std::size_t& bytes;
        std::size_t const bound;
    };

    explicit LoopHandOver(std::size_t bound = NO_BOUND, Held held = Held{}) : held(std::move(held)), bound(bound) {}

    // On a publisher's thread: `merge(locked)`. True when the caller must
    // queue a take on the loop of `round` (none is queued there yet). A
    // merge that answers false took nothing in (refused past its bound):
    // the loop is not asked for it.
    template <class Merge>
    bool put(std::uint64_t round, Merge&& merge) {
        std::lock_guard lock(mutex);
        Locked locked{held, bytes, bound};
        if constexpr (std::is_same_v<std::invoke_result_t<Merge, Locked&>, bool>) {
            if (!std::forward<Merge>(merge)(locked)) return false;
        } else {
            std::forward<Merge>(merge)(locked);
        }
        if (askedOn == round) return false;
        askedOn = round;
        return true;
    }

    // On the loop: `taking(locked)`, whose result is returned. A put after
    // it asks the loop again.
    template <class Taking>
    decltype(auto) take(Taking&& taking) {
        std::lock_guard lock(mutex);
        askedOn = NONE;
        Locked locked{held, bytes, bound};
        return std::forward<Taking>(taking)(locked);
    }

    // On the loop, for a holder taken a part per turn: as take, but while
    // `taking` leaves any (`held.empty()` false) the loop stays asked and the
    // second is true: the caller queues the next turn itself, behind what
    // came meanwhile.
    template <class Taking>
    auto takeTurn(Taking&& taking) {
        std::lock_guard lock(mutex);
        Locked locked{held, bytes, bound};
        auto taken = std::forward<Taking>(taking)(locked);
        bool const more = !held.empty();
        if (!more) askedOn = NONE;
        return std::pair{std::move(taken), more};
    }

    // `fn(locked)` on the loop, leaving the ask as it is: a take for a step
    // that must come after what waits (a read after the writes before it),
    // while the queued take still comes.
    template <class Fn>
    decltype(auto) takeAside(Fn&& fn) {
        std::lock_guard lock(mutex);
        Locked locked{held, bytes, bound};
        return std::forward<Fn>(fn)(locked);
    }

    // A take that was to be queued could not be: the next put asks again.
    void endAsk() {
        std::lock_guard lock(mutex);
        askedOn = NONE;
    }

    // `fn(held)` under the lock, for a look that takes nothing.
    template <class Fn>
    decltype(auto) look(Fn&& fn) const {
        std::lock_guard lock(mutex);
        return std::forward<Fn>(fn)(std::as_const(held));
    }

    std::size_t heldBytes() const {
        std::lock_guard lock(mutex);
        return bytes;
    }

private:
    static constexpr std::uint64_t NONE = 0;
    mutable std::mutex mutex;
    Held held;
    std::size_t bytes = 0;
    std::size_t const bound;
    std::uint64_t askedOn = NONE;
};

}  // namespace OstrelIot
