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
// A flood of distinct items fills the bound with keys in the end. Where the
// cache may let every item go (records), once the keys hold a quarter of the
// bound every item leaves the grids at once (one mark instead of the keys),
// and the changes that come after it wait behind it: the changes then hold
// at most the bound. An alert's key stays: the grids hold it in an older
// state (not ended), which no mark could tell from an alert still open.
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
        // Every item leaves the grids, after the full list and before the
        // changes.
        bool everyItemLeaves = false;
        std::vector<Change> changes;
    };

    // `cuttable`: whether the cache could let an item go; `cut`: the item
    // reduced to its key; `what`: the items in the log line.
    // `everyItemMayGo`: whether the grids may let every item go at once.
    GridChangesWaiting(std::function<bool(T const&)> cuttable, std::function<T(T const&)> cut, std::string what,
                       bool everyItemMayGo, std::size_t byteBound = BYTE_BOUND)
        : cuttable(std::move(cuttable)),
          cut(std::move(cut)),
          what(std::move(what)),
          everyItemMayGo(everyItemMayGo),
          byteBound(byteBound) {}

    void put(T const& item) {
        std::lock_guard lock(mutex);
        auto const [place, added] = places.try_emplace({Traits::group(item), Traits::key(item)}, entries.size());
        if (added) entries.push_back({Change{item, false}, 0, false});
        auto& entry = entries[place->second];
        if (entry.change.leaves) cutBytes -= entry.bytes;
        entry.change = Change{item, false};
        held -= entry.bytes;
        entry.bytes = entryBytes(entry.change, place->first.first);
        held += entry.bytes;
        // Once per entry: a record saved a thousand times waits once.
        if (!entry.toCut && cuttable(item)) {
            entry.toCut = true;
            cuttableOrder.push_back(place->second);
        }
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
        taken.everyItemLeaves = std::exchange(everyItemLeaves, false);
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
        // Whether it waits in cuttableOrder.
        bool toCut = false;
    };
    using Place = std::pair<std::string, typename Traits::Key>;

    // The item as the heap holds it, its node in the index of places (with
    // the group's name) and its place among the items to cut first.
    static std::size_t entryBytes(Change const& change, std::string const& group) {
        return Traits::bytes(change.item) + treeNodeBytes<std::pair<Place const, std::size_t>>() + heapBytes(group) +
               sizeof(std::size_t);
    }

    // Cuts the oldest items the cache could let go until the held bytes
    // are within the bound or none is left whole; then, should the keys
    // themselves pass it, lets them all go for the one mark.
    void makeRoom() {
        std::size_t count = 0;
        while (held > byteBound && !cuttableOrder.empty()) {
            auto const at = cuttableOrder.front();
            cuttableOrder.pop_front();
            auto& entry = entries[at];
            entry.toCut = false;
            // Changed since into an item the cache keeps.
            if (entry.change.leaves || !cuttable(entry.change.item)) continue;
            held -= entry.bytes;
            entry.change = Change{cut(entry.change.item), true};
            entry.bytes = entryBytes(entry.change, Traits::group(entry.change.item));
            held += entry.bytes;
            cutBytes += entry.bytes;
            ++count;
        }
        // The keys go once they are a good part of the bound, so that each
        // walk over the entries lets thousands go, not one.
        if (everyItemMayGo && held > byteBound && cutBytes >= byteBound / 4) {
            dropTheCut();
            if (auto const note = cutLines.admit("all")) {
                spdlog::warn(
                    "tessal-webserver: The changes waiting for the server hold more than {} bytes of keys: all {} "
                    "leave the grids at once (they stay in their database){}",
                    byteBound, what, *note);
            }
            return;
        }
        if (count == 0) return;
        if (auto const note = cutLines.admit("cut")) {
            spdlog::warn(
                "tessal-webserver: The changes waiting for the server hold more than {} bytes: {} {} leave the grids "
                "at once (they stay in their database){}",
                byteBound, count, what, *note);
        }
    }

    // Every cut entry goes; the mark takes their place. What stays are
    // items the cache keeps, in their order.
    void dropTheCut() {
        std::vector<Entry> kept;
        std::map<Place, std::size_t> keptPlaces;
        held = 0;
        for (auto& entry : entries) {
            if (entry.change.leaves) continue;
            keptPlaces.try_emplace({Traits::group(entry.change.item), Traits::key(entry.change.item)}, kept.size());
            held += entry.bytes;
            kept.push_back(std::move(entry));
        }
        entries = std::move(kept);
        places = std::move(keptPlaces);
        cuttableOrder = {};
        cutBytes = 0;
        everyItemLeaves = true;
    }

    // Released, not kept: a flood's room is not what the next change needs.
    void drop() {
        entries = {};
        places = {};
        cuttableOrder = {};
        held = 0;
        cutBytes = 0;
        everyItemLeaves = false;
    }

    std::function<bool(T const&)> const cuttable;
    std::function<T(T const&)> const cut;
    std::string const what;
    bool const everyItemMayGo;
    std::size_t const byteBound;
    mutable std::mutex mutex;
    std::optional<All> all;
    std::vector<Entry> entries;
    std::map<Place, std::size_t> places;
    // Entries that became items the cache could let go, in that order.
    std::deque<std::size_t> cuttableOrder;
    bool everyItemLeaves = false;
    std::size_t held = 0;
    // What the cut entries hold of it.
    std::size_t cutBytes = 0;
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
                                    "ended alert(s)", false, byteBound) {}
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
                                                   "record(s)", true, byteBound) {}
};

}  // namespace OstrelIot::TessalWebserver
