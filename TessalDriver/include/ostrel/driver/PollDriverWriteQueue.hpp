#pragma once

#include "ostrel/driver/TagValue.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The writes a polling driver has been asked for and not yet sent, oldest
// first, and the count of the other steps queued onto its loop. Writes are
// queued from any thread; the driver thread takes them, either from the
// step posted with each write or between two requests of a read cycle. A
// write taken between two requests must not overtake a step (definitions,
// connections, a registration) that was queued before it, hence the count.
class PollDriverWriteQueue {
public:
    struct Write {
        std::string tagId;
        TagValue value;
        std::int32_t index = 0;
        std::uint64_t sequence = 0;
    };

    // While a driver thread is held up (a device that takes its time), the
    // writes of every client pile up here: at most this many, and at most
    // this many bytes of tag ids, texts and arrays, so that a flood of writes costs
    // a bounded amount of memory whatever each one carries.
    static constexpr std::size_t MAX_WRITES = 1000;
    static constexpr std::size_t MAX_BYTES = 8 * 1024 * 1024;

    // Any thread: queues the write and returns its number, which grows
    // with every write; nothing when the queue is full (the write is
    // refused).
    std::optional<std::uint64_t> push(std::string const& tagId, TagValue const& value, std::int32_t index);
    // Any thread: a step was posted onto the loop / the loop began one.
    void stepQueued() { queuedSteps.fetch_add(1, std::memory_order_acq_rel); }
    void stepStarted() { queuedSteps.fetch_sub(1, std::memory_order_acq_rel); }
    // Whether a write waits that may go out now, between two read requests:
    // one was queued, and no step was queued before it. Cheap enough for
    // every request of a cycle: two atomic loads, no lock.
    // Whether any write waits, from any thread: one atomic load.
    bool hasWrites() const { return writesPending.load(std::memory_order_acquire); }
    bool hasSendable() const {
        return writesPending.load(std::memory_order_acquire) && queuedSteps.load(std::memory_order_acquire) == 0;
    }
    // Takes the queued writes up to and including the numbered one, oldest
    // first; none at all while a step waits, when asked so.
    std::vector<Write> takeUpTo(std::uint64_t last, bool onlyWithoutQueuedSteps);

private:
    std::mutex mutex;
    std::deque<Write> writes;
    std::size_t bytes = 0;
    std::uint64_t lastSequence = 0;
    // Set while the list is not empty, so that the read loop can look
    // without the lock.
    std::atomic<bool> writesPending{false};
    std::atomic<std::uint32_t> queuedSteps{0};
};
