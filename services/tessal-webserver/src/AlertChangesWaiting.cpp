/*
 * Collects alert changes from publishing threads under one mutex until take() hands them over and
 * empties everything. The places map and the ended queue hold indexes into entries, so entries are
 * replaced in place and dropped only all together with both. The held count is the sum of the
 * entries' bytes and must follow each replacement.
 */
#include "AlertChangesWaiting.hpp"

#include "ostrel/core/AlertBounds.hpp"
#include "ostrel/core/HeapBytes.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace OstrelIot::TessalWebserver {

std::size_t AlertChangesWaiting::entryBytes(Change const& change) {
    // The alert as the heap holds it, its node in the id index and its
    // place in the list of ended alerts.
    return alertHeldBytes(change.alert) +
           heapBlockBytes(sizeof(std::pair<std::uint64_t const, std::size_t>) + sizeof(void*)) + sizeof(std::size_t);
}

void AlertChangesWaiting::put(Alert const& alert) {
    std::lock_guard lock(mutex);
    // For a new id the current size is the index that push_back fills next; a known id keeps its
    // index and thus its turn.
    auto const [place, added] = places.try_emplace(alert.id, entries.size());
    if (added) {
        entries.push_back({Change{alert, false}, 0});
    } else {
        entries[place->second].change = Change{alert, false};
    }
    auto& entry = entries[place->second];
    // A new entry counts 0 here; with 1000 held, a replacement growing from 300 to 500 bytes gives
    // 1200.
    held -= entry.bytes;
    entry.bytes = entryBytes(entry.change);
    held += entry.bytes;
    // An alert put twice as ended is queued twice; makeRoom() skips the second index once the
    // entry is cut.
    if (alert.state == AlertState::Ended) ended.push_back(place->second);
    if (held > byteBound) makeRoom();
}

// Runs with the mutex already held by put().
void AlertChangesWaiting::makeRoom() {
    std::size_t cut = 0;
    while (held > byteBound && !ended.empty()) {
        auto& entry = entries[ended.front()];
        ended.pop_front();
        // Changed since it ended (a comment), or cut already.
        if (entry.change.leaves || entry.change.alert.state != AlertState::Ended) continue;
        Alert id;
        id.id = entry.change.alert.id;
        id.definitionNumber = entry.change.alert.definitionNumber;
        id.state = AlertState::Ended;
        held -= entry.bytes;
        entry.change = Change{std::move(id), true};
        entry.bytes = entryBytes(entry.change);
        held += entry.bytes;
        ++cut;
    }
    if (cut == 0) return;
    if (auto const note = cutLines.admit("cut")) {
        spdlog::warn(
            "tessal-webserver: The alert changes waiting for the server hold more than {} bytes: {} ended alert(s) "
            "leave the grids at once (they stay in the alert database){}",
            byteBound, cut, *note);
    }
}

void AlertChangesWaiting::putAll(std::vector<Alert> const& alerts) {
    std::lock_guard lock(mutex);
    all = alerts;
    entries = {};
    places = {};
    ended = {};
    held = 0;
}

AlertChangesWaiting::Taken AlertChangesWaiting::take() {
    std::lock_guard lock(mutex);
    Taken taken;
    // Moving alone would leave the optional engaged, and empty() would then report false.
    taken.all = std::exchange(all, std::nullopt);
    taken.changes.reserve(entries.size());
    for (auto& entry : entries) taken.changes.push_back(std::move(entry.change));
    // Released, not kept: a flood's room is not what the next change needs.
    entries = {};
    places = {};
    ended = {};
    held = 0;
    return taken;
}

void AlertChangesWaiting::clear() { take(); }

std::size_t AlertChangesWaiting::heldBytes() const {
    std::lock_guard lock(mutex);
    return held;
}

bool AlertChangesWaiting::empty() const {
    std::lock_guard lock(mutex);
    return !all && entries.empty();
}

}  // namespace OstrelIot::TessalWebserver
