/*
 * Carries orders of writes from push to takeAll under one mutex, which guards the lanes and the
 * last sequence number. writesPending is stored inside the same lock, so that a takeAll cannot
 * clear the flag for an order pushed after it emptied the lanes.
 */
#include "ostrel/driver/PollDriverWriteQueue.hpp"

// What a queued write holds, texts and arrays included: a write of a
// large array costs the queue as much as it holds.
std::size_t PollDriverWriteQueue::Traits::bytesOf(Write const& write) {
    return sizeof(Write) + write.tagId.size() + write.value.heldBytes();
}

std::optional<std::uint64_t> PollDriverWriteQueue::push(std::vector<DriverWrite> order) {
    if (order.empty()) return std::nullopt;
    std::vector<Write> writes;
    writes.reserve(order.size());
    for (auto& write : order) {
        writes.push_back(Write{std::move(write.tagId), std::move(write.value), write.index, write.writer, 0});
    }
    std::lock_guard lock(mutex);
    auto sequence = lastSequence;
    for (auto& write : writes) write.sequence = ++sequence;
    // lastSequence moves on only when the lanes take the order: at 7, a refused order of 3 leaves
    // it at 7, and the next order starts with 8 again.
    if (!lanes.add(writes)) return std::nullopt;
    lastSequence = sequence;
    writesPending.store(true, std::memory_order_release);
    return lastSequence;
}

std::size_t PollDriverWriteQueue::heldBytes() const {
    std::lock_guard lock(mutex);
    return lanes.bytes();
}

std::vector<PollDriverWriteQueue::Write> PollDriverWriteQueue::takeAll() {
    std::vector<Write> taken;
    std::lock_guard lock(mutex);
    lanes.takeAll(taken);
    writesPending.store(false, std::memory_order_release);
    return taken;
}
