#pragma once

#include "GridEntryCache.hpp"

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/core/DmItem.hpp"
#include "ostrel/core/HeapBytes.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/LoopHandOver.hpp"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace OstrelIot::TessalWebserver {

// The items of a full list.
template <class T>
std::vector<T> const& itemsOf(std::vector<T> const& all) {
    return all;
}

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
// the bound the oldest waiting items the grids' cache could let go
// (GridItemTraits::mayLeave: an ended alert, any record) are cut to their
// key: the loop takes them out of the grids at once, as the cache takes out
// its least recently stored ones past its own budget (they stay in their
// database). An item the cache keeps whatever its budget (an alert that has
// not ended) is never cut: those are the notifier's current alerts, which
// its own bounds hold.
//
// A flood of distinct items fills the bound with keys in the end. Once the
// keys hold a quarter of the bound, every item the cache could let go leaves
// the grids at once (one mark instead of the keys), and the changes that
// come after it wait behind it. A key stays only where the grids hold its
// item in a state the cache keeps (an alert they list as open, which has
// ended since): the mark leaves those, and no mark could tell one of them
// from an alert still open. Those keys are as many as the open alerts the
// grids were last given, so the changes then hold at most the bound besides
// what the notifier's bounds hold. What the grids hold so is learned from
// what the loop takes (and from the grids' own first reading, `gridsHold`).
//
// A full list (the publisher's start) replaces everything that waited, since
// it already holds those changes; the changes after it wait behind it.
//
// Thread-safe: put on the publishers' threads, take on the loop.
template <class T, class All = std::vector<T>>
class GridChangesWaiting {
public:
    using Traits = GridItemTraits<T>;
    // Where an item is stored in the grids.
    using Place = std::pair<std::string, typename Traits::Key>;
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
        // Every item the grids' cache could let go leaves the grids, after
        // the full list and before the changes.
        bool everyItemLeaves = false;
        std::vector<Change> changes;
    };

    // `what`: the items in the log line.
    explicit GridChangesWaiting(std::string what, std::size_t byteBound = BYTE_BOUND)
        : what(std::move(what)), waiting(byteBound) {}

    // True when the caller must queue a take on the loop of `round`
    // (LoopHandOver).
    bool put(T const& item, std::uint64_t round) {
        return waiting.put(round, [this, &item](auto& locked) { merge(locked, item); });
    }

    bool putAll(All all, std::uint64_t round) {
        return waiting.put(round, [&all](auto& locked) {
            locked.held.all = std::move(all);
            drop(locked);
        });
    }

    // Everything that waits, emptied.
    Taken take() {
        return waiting.take([](auto& locked) {
            auto& held = locked.held;
            Taken taken;
            taken.all = std::exchange(held.all, std::nullopt);
            taken.everyItemLeaves = std::exchange(held.everyItemLeaves, false);
            if (taken.all) {
                held.kept.clear();
                for (auto const& item : itemsOf(*taken.all)) noteKept(held, item, false);
            }
            taken.changes.reserve(held.entries.size());
            for (auto& entry : held.entries) {
                noteKept(held, entry.change.item, entry.change.leaves);
                taken.changes.push_back(std::move(entry.change));
            }
            drop(locked);
            return taken;
        });
    }

    // What the grids hold as they read it themselves at the start, before
    // any change is put: the places of the items their cache keeps.
    void gridsHold(std::vector<Place> const& places) {
        waiting.take([&places](auto& locked) {
            locked.held.kept = std::set<Place>(places.begin(), places.end());
            return 0;
        });
    }

    // Drops what waits: a new start reads the current items itself.
    void clear() { take(); }

    // What the waiting changes hold on the heap, the full list left out.
    std::size_t heldBytes() const {
        return waiting.heldBytes() + waiting.look([](auto const& held) { return held.kept.size() * keptBytes(); });
    }

private:
    struct Entry {
        Change change;
        std::size_t bytes = 0;
        // Whether it waits in cuttableOrder.
        bool toCut = false;
        // Cut, and its key must reach the grids (kept by a mark).
        bool keyKept = false;
    };
    struct Held {
        std::optional<All> all;
        std::vector<Entry> entries;
        std::map<Place, std::size_t> places;
        // Entries that became items the cache could let go, in that order.
        std::deque<std::size_t> cuttableOrder;
        bool everyItemLeaves = false;
        // What the cut entries hold of it, and of that the keys a mark
        // keeps.
        std::size_t cutBytes = 0;
        std::size_t keptKeyBytes = 0;
        // The places of the items the grids were last given in a state
        // their cache keeps (an open alert).
        std::set<Place> kept;
    };
    using Locked = typename LoopHandOver<Held>::Locked;

    static Place placeOf(T const& item) { return {Traits::group(item), Traits::key(item)}; }

    // The item as the heap holds it, its node in the index of places (with
    // the group's name) and its place among the items to cut first.
    static std::size_t entryBytes(Change const& change, std::string const& group) {
        return Traits::bytes(change.item) + treeNodeBytes<std::pair<Place const, std::size_t>>() + heapBytes(group) +
               sizeof(std::size_t);
    }
    static constexpr std::size_t keptBytes() { return treeNodeBytes<Place>(); }

    static void noteKept(Held& held, T const& item, bool leaves) {
        if (!leaves && !Traits::mayLeave(item)) {
            held.kept.insert(placeOf(item));
        } else if (!held.kept.empty()) {
            held.kept.erase(placeOf(item));
        }
    }

    void merge(Locked& locked, T const& item) {
        auto& held = locked.held;
        auto const [place, added] = held.places.try_emplace(placeOf(item), held.entries.size());
        if (added) held.entries.push_back({Change{item, false}, 0, false, false});
        auto& entry = held.entries[place->second];
        if (entry.change.leaves) {
            held.cutBytes -= entry.bytes;
            if (entry.keyKept) held.keptKeyBytes -= entry.bytes;
        }
        entry.change = Change{item, false};
        entry.keyKept = false;
        locked.bytes -= entry.bytes;
        entry.bytes = entryBytes(entry.change, place->first.first);
        locked.bytes += entry.bytes;
        // Once per entry: a record saved a thousand times waits once.
        if (!entry.toCut && Traits::mayLeave(item)) {
            entry.toCut = true;
            held.cuttableOrder.push_back(place->second);
        }
        if (locked.bytes > locked.bound) makeRoom(locked);
    }

    // Cuts the oldest items the cache could let go until the held bytes
    // are within the bound or none is left whole; then, should the keys
    // themselves pass it, lets them go for the one mark.
    void makeRoom(Locked& locked) {
        auto& held = locked.held;
        auto& bytes = locked.bytes;
        auto const bound = locked.bound;
        std::size_t count = 0;
        while (bytes > bound && !held.cuttableOrder.empty()) {
            auto const at = held.cuttableOrder.front();
            held.cuttableOrder.pop_front();
            auto& entry = held.entries[at];
            entry.toCut = false;
            // Changed since into an item the cache keeps.
            if (entry.change.leaves || !Traits::mayLeave(entry.change.item)) continue;
            bytes -= entry.bytes;
            auto place = placeOf(entry.change.item);
            entry.change = Change{Traits::keyOf(entry.change.item), true};
            entry.bytes = entryBytes(entry.change, place.first);
            entry.keyKept = held.kept.contains(place);
            bytes += entry.bytes;
            held.cutBytes += entry.bytes;
            if (entry.keyKept) held.keptKeyBytes += entry.bytes;
            ++count;
        }
        // The keys go once they are a good part of the bound, so that each
        // walk over the entries lets thousands go, not one.
        if (bytes > bound && held.cutBytes - held.keptKeyBytes >= bound / 4) {
            dropTheCut(locked);
            if (auto const note = cutLines.admit("all")) {
                spdlog::warn(
                    "tessal-webserver: The changes waiting for the server hold more than {} bytes of keys: all {} "
                    "leave the grids at once (they stay in their database){}",
                    bound, what, *note);
            }
            return;
        }
        if (count == 0) return;
        if (auto const note = cutLines.admit("cut")) {
            spdlog::warn(
                "tessal-webserver: The changes waiting for the server hold more than {} bytes: {} {} leave the grids "
                "at once (they stay in their database){}",
                bound, count, what, *note);
        }
    }

    // Every cut entry goes whose key the mark covers; the mark takes their
    // place. What stays are whole items and the kept keys, in their order.
    static void dropTheCut(Locked& locked) {
        auto& held = locked.held;
        std::vector<Entry> stay;
        std::map<Place, std::size_t> stayPlaces;
        std::deque<std::size_t> stayOrder;
        locked.bytes = 0;
        for (auto& entry : held.entries) {
            if (entry.change.leaves && !entry.keyKept) continue;
            stayPlaces.try_emplace(placeOf(entry.change.item), stay.size());
            // Whole items the cache could let go wait to be cut in the
            // order they came, which the entries keep.
            if (entry.toCut) stayOrder.push_back(stay.size());
            locked.bytes += entry.bytes;
            stay.push_back(std::move(entry));
        }
        held.entries = std::move(stay);
        held.places = std::move(stayPlaces);
        held.cuttableOrder = std::move(stayOrder);
        held.cutBytes = held.keptKeyBytes;
        held.everyItemLeaves = true;
    }

    // Released, not kept: a flood's room is not what the next change needs.
    static void drop(Locked& locked) {
        auto& held = locked.held;
        held.entries = {};
        held.places = {};
        held.cuttableOrder = {};
        held.cutBytes = 0;
        held.keptKeyBytes = 0;
        held.everyItemLeaves = false;
        locked.bytes = 0;
    }

    std::string const what;
    LoopHandOver<Held> waiting;
    // A flood cuts one item per change; used under the hand-over's lock.
    LogRepeatLimiter cutLines;
};

struct AlertChangesWaiting : GridChangesWaiting<Alert> {
    explicit AlertChangesWaiting(std::size_t byteBound = BYTE_BOUND)
        : GridChangesWaiting<Alert>("ended alert(s)", byteBound) {}
};

// The record tables' items and definitions that data management hands over
// at its start.
struct RecordTables {
    std::vector<DmItem> items;
    std::vector<DataManagementDefinition> definitions;
};

inline std::vector<DmItem> const& itemsOf(RecordTables const& tables) { return tables.items; }

struct RecordChangesWaiting : GridChangesWaiting<DmItem, RecordTables> {
    explicit RecordChangesWaiting(std::size_t byteBound = BYTE_BOUND)
        : GridChangesWaiting<DmItem, RecordTables>("record(s)", byteBound) {}
};

}  // namespace OstrelIot::TessalWebserver
