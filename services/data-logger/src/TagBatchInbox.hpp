#pragma once

#include "LoggableState.hpp"

#include "ostrel/core/TagBatchesWaiting.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace OstrelIot::DataLogger {

// The tag batches between the publishers' threads and the logger's loop
// (TagBatchesWaiting). Past its bounds the held values are merged per
// element to its newest loggable value, which is exactly what a writer keeps
// between two scans, and only for the tags the logger logs (mergeOnly).
class TagBatchInbox : public TagBatchesWaiting {
public:
    // About a second of a plant of 10,000 elements changing every 100 ms:
    // beyond that the writers' scans of a second are late anyway.
    static constexpr std::size_t MAX_HELD_VALUES = 100'000;

    // `besides`: the bytes the logger holds beside the inbox against the
    // same bound (the open group's rows, HeldValueBytes).
    explicit TagBatchInbox(std::size_t maxHeldValues = MAX_HELD_VALUES, std::size_t maxHeldBytes = MAX_HELD_BYTES,
                           std::function<std::size_t()> besides = nullptr)
        : TagBatchesWaiting("data-logger", {maxHeldValues, maxHeldBytes, std::move(besides)}, isLoggableState) {}

    // Keeps the batch; true when the inbox was idle, so that the caller asks
    // the loop for a turn that takes it.
    bool add(TagUpdateBatch const& batch) { return put(batch, ROUND); }

private:
    // The one loop the turns go to: a start clears what a stopped one left.
    static constexpr std::uint64_t ROUND = 1;
};

}  // namespace OstrelIot::DataLogger
