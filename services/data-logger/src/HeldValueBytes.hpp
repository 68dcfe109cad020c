#pragma once

#include <atomic>
#include <cstddef>

namespace OstrelIot::DataLogger {

// What the data logger holds of values on their way into its database, in
// bytes, against one bound: the tag batches waiting in its inbox for the
// loop (put on the publishers' threads) and the rows of the open group until
// their commit (on the loop). Each holder gives way once the two together
// pass the bound, as it did at a bound of its own: the inbox merges per
// element to its newest value, the group is committed, or, while the file
// takes no rows, merged the same way. With a bound each, a text written
// into a fast logger as fast as a client could filled both (16 and 32 MiB)
// beside SQLite's page cache and the tag cache's queue of writes.
//
// The inbox reads what the group holds here; the group reads the inbox's
// own count (TagBatchesWaiting::heldBytes).
struct HeldValueBytes {
    // About 77,000 rows of numbers (216 bytes each with the row's checksum),
    // or 64 texts of 256 KiB. A plant of 10,000 elements changing every
    // 100 ms fills a group with 90,000 rows a second, so its group is
    // committed after about 0.8 s rather than at its time: more commits,
    // whose cost in the logger's capacity stayed within the measurement's
    // noise (bench-data-logger --capacity-only --held-bytes).
    static constexpr std::size_t BOUND = 16 * 1024 * 1024;

    // The open group's bytes (SQLiteLoggerDAO counts them).
    std::atomic<std::size_t> rows{0};
};

}  // namespace OstrelIot::DataLogger
