#pragma once

#include "ostrel/core/DmItem.hpp"
#include "ostrel/core/HeapBytes.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace OstrelIot {

// What the operator server's record grids may hold of records, counted as
// recordGridBytes counts them: past it the least recently stored or changed
// records leave the grids (they stay in their database). Data management
// hands the grids no more than this at a start: a list of every record, as
// large as the database, was copied twice on its way and then mostly let go.
inline constexpr std::size_t RECORD_GRID_BYTES = 32 * 1024 * 1024;

// A record as the heap holds it in the grids (HeapBytes.hpp): the shared
// object, its table's id, and a node, a name and a text per column.
inline std::size_t dmItemHeldBytes(DmItem const& item) {
    std::size_t size = sharedObjectBytes<DmItem>() + heapBytes(item.dmId);
    for (auto const& [column, value] : item.values) {
        size += treeNodeBytes<std::map<std::string, TagValue>::value_type>() + heapBytes(column) +
                (value.isText() ? heapBytes(std::get<std::string>(value.value)) : 0);
    }
    return size;
}

// The same with the grids' own entries for it, each naming its table (as a
// copy of the id, without spare room): its place in the store and its two
// entries of use (GridEntryCache's bookkeeping, whose count a test compares
// with this one).
inline std::size_t recordGridBytes(DmItem const& item) {
    using Place = std::pair<std::string, std::int32_t>;
    struct Use {
        std::uint64_t tick = 0;
        std::size_t bytes = 0;
    };
    std::size_t const tableId = heapBytes(std::string(item.dmId));
    return dmItemHeldBytes(item) + treeNodeBytes<std::pair<std::int32_t const, std::shared_ptr<DmItem>>>() +
           treeNodeBytes<std::pair<Place const, Use>>() + treeNodeBytes<std::pair<std::uint64_t const, Place>>() +
           2 * tableId;
}

}  // namespace OstrelIot
