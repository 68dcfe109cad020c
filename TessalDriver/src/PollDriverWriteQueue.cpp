#include "ostrel/driver/PollDriverWriteQueue.hpp"

#include <algorithm>
#include <iterator>

namespace {

// What a queued write holds, texts and arrays included: a write of a
// large array costs the queue as much as it holds.
std::size_t bytesOf(std::string const& tagId, TagValue const& value) {
    return sizeof(PollDriverWriteQueue::Write) + tagId.size() + value.heldBytes();
}

}  // namespace

std::optional<std::uint64_t> PollDriverWriteQueue::push(std::string const& tagId, TagValue const& value,
                                                        std::int32_t index) {
    auto const size = bytesOf(tagId, value);
    std::lock_guard lock(mutex);
    if (writes.size() >= MAX_WRITES || bytes + size > MAX_BYTES) return std::nullopt;
    auto const sequence = ++lastSequence;
    writes.push_back(Write{tagId, value, index, sequence});
    bytes += size;
    writesPending.store(true, std::memory_order_release);
    return sequence;
}

std::vector<PollDriverWriteQueue::Write> PollDriverWriteQueue::takeUpTo(std::uint64_t last,
                                                                        bool onlyWithoutQueuedSteps) {
    if (!writesPending.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(mutex);
    // Looked at again under the lock: a step posted before one of these
    // writes was queued is counted by now, and the writes wait for it.
    if (onlyWithoutQueuedSteps && queuedSteps.load(std::memory_order_acquire) != 0) return {};
    auto const end =
        std::find_if(writes.begin(), writes.end(), [last](Write const& write) { return write.sequence > last; });
    std::vector<Write> taken(std::make_move_iterator(writes.begin()), std::make_move_iterator(end));
    writes.erase(writes.begin(), end);
    for (auto const& write : taken) bytes -= bytesOf(write.tagId, write.value);
    writesPending.store(!writes.empty(), std::memory_order_release);
    return taken;
}
