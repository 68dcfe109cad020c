#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace OstrelIot {

// What a subscriber of tag updates found at each position of the last
// batches. A driver lists its tags in the same order cycle after cycle, so
// the entry found at a position is the first guess at that position of the
// next batch: the caller checks the guess's id, and looks the id up only when
// it differs. At most 4 positions per entry of the caller's table are kept.
// Cleared whenever the entries it points to change.
template <class Entry>
class BatchPositions {
public:
    // Before each batch.
    void begin(std::size_t batchSize, std::size_t tableSize) {
        kept = std::min(batchSize, 4 * tableSize);
        if (found.size() < kept) found.resize(kept, nullptr);
    }
    // The entry found at the position before, or null.
    Entry* guess(std::size_t position) const { return position < kept ? found[position] : nullptr; }
    void remember(std::size_t position, Entry* entry) {
        if (position < kept) found[position] = entry;
    }
    void clear() {
        found.clear();
        kept = 0;
    }

private:
    std::vector<Entry*> found;
    std::size_t kept = 0;
};

}  // namespace OstrelIot
