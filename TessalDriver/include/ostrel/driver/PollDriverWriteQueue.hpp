#pragma once

#include "ostrel/core/WriterLanes.hpp"
#include "ostrel/driver/DriverWrite.hpp"
#include "ostrel/driver/TagValue.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The writes a polling driver has been asked for and not yet sent, one lane
// per writer (WriterLanes), and the count of the other steps queued onto its
// loop. Writes are queued from any thread; the driver thread takes them one
// at a time, from the writers in turn. A write must not overtake a step
// (definitions, connections, a registration) that was queued before it,
// hence the count and the numbers: a write may go once the step posted with
// it has run (every step posted before it has run by then), or at any time
// while no step waits.
class PollDriverWriteQueue {
public:
    struct Write {
        std::string tagId;
        TagValue value;
        std::int32_t index = 0;
        OstrelIot::WriterLane writer{};
        std::uint64_t sequence = 0;
    };

    // While a driver thread or a device is held up, the writes of every
    // client pile up here: at most this many, and at most this many bytes of
    // tag ids, texts and arrays, so that a flood of writes costs a bounded
    // amount of memory whatever each one carries. One writer (a script in a
    // loop) may hold a quarter of it, so that three others still find room
    // while it floods; a writer that holds less than its quarter may place
    // one more order (a whole array) up to the whole.
    static constexpr std::size_t MAX_WRITES = 1000;
    static constexpr std::size_t MAX_BYTES = 8 * 1024 * 1024;
    static constexpr std::size_t MAX_WRITES_PER_WRITER = MAX_WRITES / 4;
    static constexpr std::size_t MAX_BYTES_PER_WRITER = MAX_BYTES / 4;

    // Any thread: queues the order whole and returns the number of its last
    // write, which grows with every order; nothing when it would pass the
    // bounds (the order is refused).
    std::optional<std::uint64_t> push(std::vector<DriverWrite> order);
    // Any thread: a step was posted onto the loop / the loop began one.
    void stepQueued() { queuedSteps.fetch_add(1, std::memory_order_acq_rel); }
    void stepStarted() { queuedSteps.fetch_sub(1, std::memory_order_acq_rel); }
    // Whether any write waits, from any thread: one atomic load. A write
    // taken still counts until its taker comes back and finds nothing more
    // to take: the taker hands it to the device's thread in between, and a
    // device thread that asked meanwhile must not run ahead of it.
    bool hasWrites() const { return writesPending.load(std::memory_order_acquire); }
    // Whether a write waits and no step was queued before it. Cheap enough
    // for every request of a cycle: two atomic loads, no lock.
    bool hasSendable() const {
        return writesPending.load(std::memory_order_acquire) && queuedSteps.load(std::memory_order_acquire) == 0;
    }
    // Driver thread: the step posted with the numbered write has run.
    void released(std::uint64_t sequence) {
        if (sequence > releasedUpTo) releasedUpTo = sequence;
    }
    // Driver thread: the next write in turn that may go now and that
    // `canSend` takes. A driver whose device has enough writes under way
    // holds that connection's writes back; a writer's later writes for
    // other connections go meanwhile, so each writer's order holds per
    // connection. Called until it returns nothing (see hasWrites).
    template <class CanSend>
    std::optional<Write> takeNext(CanSend&& canSend) {
        if (!writesPending.load(std::memory_order_acquire)) return std::nullopt;
        std::lock_guard lock(mutex);
        // Looked at again under the lock: a step posted before one of these
        // writes was queued is counted by now, and the write waits for it.
        bool const noStepWaits = queuedSteps.load(std::memory_order_acquire) == 0;
        using Turn = Lanes::Turn;
        auto taken = lanes.takeNext([&](Write const& write) {
            // Numbers grow along a lane: none later may go either.
            if (!noStepWaits && write.sequence > releasedUpTo) return Turn::HoldLane;
            return canSend(write) ? Turn::Take : Turn::Skip;
        });
        if (!taken) writesPending.store(!lanes.empty(), std::memory_order_release);
        return taken;
    }
    // Every queued write, whatever waits before it (a stop answers them).
    std::vector<Write> takeAll();
    std::size_t heldBytes() const;

private:
    struct Traits {
        static OstrelIot::WriterLane laneOf(Write const& write) { return write.writer; }
        static std::size_t bytesOf(Write const& write);
    };

    using Lanes = OstrelIot::WriterLanes<Write, Traits>;
    mutable std::mutex mutex;
    Lanes lanes{{MAX_BYTES, MAX_BYTES_PER_WRITER, MAX_WRITES, MAX_WRITES_PER_WRITER}};
    std::uint64_t lastSequence = 0;
    // Driver thread only (read under the lock by it).
    std::uint64_t releasedUpTo = 0;
    // Set while a write waits, so that the read loop can look without the lock.
    std::atomic<bool> writesPending{false};
    std::atomic<std::uint32_t> queuedSteps{0};
};
