#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace OstrelIot::TessalWebserver {

// The entries of a subscriber's table in the order the drivers published
// their tags. A driver lists its tags in the same order poll after poll, but
// its message buffer cuts the batches wherever its timer falls: a guess by
// position in the batch misses whenever a batch begins elsewhere than the
// last one did. Following the order instead, the entry after the one found
// last is the guess for the next update, wherever the batch began. Only a
// guess that misses costs a look-up by id, and the entry that look-up finds
// puts the cursor back in step (once per poll, where the order wraps round,
// and after each tag that is not in the table).
//
// Entries are numbered densely by the table (0 .. tableSize - 1); each is
// kept at most once, so the order never outgrows the table. Reset whenever
// the entries it points to change.
template <class Entry>
class PublishOrder {
public:
    void reset(std::size_t tableSize) {
        order.clear();
        positions.assign(tableSize, NOWHERE);
        cursor = 0;
    }
    // The entry that followed the last one found, or null.
    Entry* guess() const { return cursor < order.size() ? order[cursor] : nullptr; }
    // The guess was right.
    void confirmed() { ++cursor; }
    // A look-up found the entry (its number in the table): the order goes on
    // after it; an entry seen for the first time joins the order here.
    void found(Entry* entry, std::uint32_t number) {
        if (number >= positions.size()) return;
        auto& position = positions[number];
        if (position == NOWHERE) {
            position = static_cast<std::uint32_t>(order.size());
            order.push_back(entry);
        }
        cursor = position + std::size_t{1};
    }

private:
    static constexpr std::uint32_t NOWHERE = std::numeric_limits<std::uint32_t>::max();

    std::vector<Entry*> order;
    // Where each numbered entry stands in `order`.
    std::vector<std::uint32_t> positions;
    std::size_t cursor = 0;
};

}  // namespace OstrelIot::TessalWebserver
