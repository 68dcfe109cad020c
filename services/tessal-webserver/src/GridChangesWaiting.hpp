#pragma once

#include "GridEntryCache.hpp"

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/core/DmItem.hpp"
#include "ostrel/core/HeapBytes.hpp"
#include "ostrel/core/LogText.hpp"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace OstrelIot::TessalWebserver {

// The changes of alerts or records that wait for the operator server's loop.
// The alert notifier and data management publish on their own threads, one
// change per alert raised, changed or ended and per record saved, and never
// wait for the server: while the loop is busy (a page, a push step, a slow
// machine) a session that toggles a trigger raises hundreds of alerts a
// second, each with texts of up to 4 KiB per language, and records are as
// large as the texts of their tags. Queued one copy per change, they grew
// without a bound.
//
// Here they wait as the grids need them: one entry per item, holding its
// newest state (a change replaces the one before it, which the grids would
// only have passed through), in the order the items first came. The bytes
// they hold are counted as the heap holds them (GridItemTraits::bytes); past
// the bound the oldest waiting items the grids' cache could let go (an ended
// alert, any record) are cut to their key: the loop takes them out of the
// grids at once, as the cache takes out its least recently stored ones past
// its own budget (they stay in their database). An item the cache keeps
// whatever its budget (an alert that has not ended) is never cut: those are
// the notifier's current alerts, which its own bounds hold.
//
// A full list (the publisher's start) replaces everything that waited, since
// it already holds those changes; the changes after it wait behind it.
//
// Thread-safe: put on the publishers' threads, take on the loop.
template <class T, class All = std::vector<T>>
class GridChangesWaiting {
public:
    using Traits = GridItemTraits<T>;
    // What an operator server may hold of waiting changes of one kind: a
    // few seconds of the fastest flood one session can raise, far more than
    // the loop ever leaves waiting when it keeps up.
    static constexpr std::size_t BYTE_BOUND = 8 * 1024 * 1024;

    struct Change {
        T item;
        // Cut past the bound: the item leaves the grids; only its key is kept.
        bool leaves = false;
    };

    struct Taken {
        // The publisher's full list, to replace the grids' items first.
        std::optional<All> all;
        std::vector<Change> changes;
    };

    // `cuttable`: whether the cache could let an item go; `cut`: the item
    // reduced to its key; `what`: the items in the log line.
    GridChangesWaiting(std::function<bool(T const&)> cuttable, std::function<T(T const&)> cut, std::string what,
                       std::size_t byteBound = BYTE_BOUND)
        : cuttable(std::move(cuttable)), cut(std::move(cut)), what(std::move(what)), byteBound(byteBound) {}

    void put(T const& item) {
        std::lock_guard lock(mutex);
        auto const [place, added] = places.try_emplace({Traits::group(item), Traits::key(item)}, entries.size());
        if (added) {
            entries.push_back({Change{item, false}, 0});
        } else {
            entries[place->second].change = Change{item, false};
        }
        auto& entry = entries[place->second];
        held -= entry.bytes;
        entry.bytes = entryBytes(entry.change, place->first.first);
        held += entry.bytes;
        if (cuttable(item)) cuttableOrder.push_back(place->second);
        if (held > byteBound) makeRoom();
    }

    void putAll(All all) {
        std::lock_guard lock(mutex);
        this->all = std::move(all);
        drop();
    }

    // Everything that waits, emptied.
    Taken take() {
        std::lock_guard lock(mutex);
        Taken taken;
        taken.all = std::exchange(all, std::nullopt);
        taken.changes.reserve(entries.size());
        for (auto& entry : entries) taken.changes.push_back(std::move(entry.change));
        drop();
        return taken;
    }

    // Drops what waits: a new start reads the current items itself.
    void clear() { take(); }

    // What the waiting changes hold on the heap, the full list left out.
    std::size_t heldBytes() const {
        std::lock_guard lock(mutex);
        return held;
    }

private:
    struct Entry {
        Change change;
        std::size_t bytes = 0;
    };
    using Place = std::pair<std::string, typename Traits::Key>;

    // The item as the heap holds it, its node in the index of places (with
    // the group's name) and its place among the items to cut first.
    static std::size_t entryBytes(Change const& change, std::string const& group) {
        return Traits::bytes(change.item) + treeNodeBytes<std::pair<Place const, std::size_t>>() + heapBytes(group) +
               sizeof(std::size_t);
    }

    // Cuts the oldest items the cache could let go until the held bytes
    // are within the bound or none is left whole.
    void makeRoom() {
        std::size_t count = 0;
        while (held > byteBound && !cuttableOrder.empty()) {
            auto const at = cuttableOrder.front();
            cuttableOrder.pop_front();
            auto& entry = entries[at];
            // Changed since (an alert commented after it ended), or cut already.
            if (entry.change.leaves || !cuttable(entry.change.item)) continue;
            held -= entry.bytes;
            entry.change = Change{cut(entry.change.item), true};
            entry.bytes = entryBytes(entry.change, Traits::group(entry.change.item));
            held += entry.bytes;
            ++count;
        }
        if (count == 0) return;
        if (auto const note = cutLines.admit("cut")) {
            spdlog::warn(
                "tessal-webserver: The changes waiting for the server hold more than {} bytes: {} {} leave the grids "
                "at once (they stay in their database){}",
                byteBound, count, what, *note);
        }
    }

    // Released, not kept: a flood's room is not what the next change needs.
    void drop() {
        entries = {};
        places = {};
        cuttableOrder = {};
        held = 0;
    }

    std::function<bool(T const&)> const cuttable;
    std::function<T(T const&)> const cut;
    std::string const what;
    std::size_t const byteBound;
    mutable std::mutex mutex;
    std::optional<All> all;
    std::vector<Entry> entries;
    std::map<Place, std::size_t> places;
    // Entries that became items the cache could let go, in that order.
    std::deque<std::size_t> cuttableOrder;
    std::size_t held = 0;
    // A flood cuts one item per change.
    LogRepeatLimiter cutLines;
};

// An alert leaves the grids once it has ended; cut, it keeps its id and
// definition.
struct AlertChangesWaiting : GridChangesWaiting<Alert> {
    AlertChangesWaiting(std::size_t byteBound = BYTE_BOUND)
        : GridChangesWaiting<Alert>([](Alert const& alert) { return alert.state == AlertState::Ended; },
                                    [](Alert const& alert) {
                                        Alert key;
                                        key.id = alert.id;
                                        key.definitionNumber = alert.definitionNumber;
                                        key.state = AlertState::Ended;
                                        return key;
                                    },
                                    "ended alert(s)", byteBound) {}
};

// The record tables' items and definitions that data management hands over
// at its start.
struct RecordTables {
    std::vector<DmItem> items;
    std::vector<DataManagementDefinition> definitions;
};

// Any record may leave the grids; cut, it is its table's deletion of it.
struct RecordChangesWaiting : GridChangesWaiting<DmItem, RecordTables> {
    RecordChangesWaiting(std::size_t byteBound = BYTE_BOUND)
        : GridChangesWaiting<DmItem, RecordTables>([](DmItem const&) { return true; },
                                                   [](DmItem const& item) {
                                                       return DmItem{item.dmId, item.id, 2, {}};
                                                   },
                                                   "record(s)", byteBound) {}
};

}  // namespace OstrelIot::TessalWebserver
