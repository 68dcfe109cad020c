/*
 * Remembers alert ids by creation time and definition number, with a second map from id back to
 * those keys; both must change together. Ask covers before find: only above storedUpTo does an
 * empty answer mean that no such alert is open. Dropping whole times therefore moves that mark
 * along, while forgetGone leaves it, as absence is then the right answer.
 */
#include "RecentAlertCreations.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace OstrelIot::AlertNotifier {

std::optional<std::uint64_t> RecentAlertCreations::find(std::int64_t time, std::uint64_t definitionNumber) const {
    auto const same = creations.find(time);
    if (same == creations.end()) return std::nullopt;
    auto const id = same->second.find(definitionNumber);
    if (id == same->second.end()) return std::nullopt;
    return id->second;
}

void RecentAlertCreations::storedUntil(std::int64_t time) { storedUpTo = std::max(storedUpTo, time); }

void RecentAlertCreations::remember(std::int64_t time, std::uint64_t definitionNumber, std::uint64_t id) {
    // Bounded: the oldest times are handed back to the look-up in the file.
    constexpr std::size_t rememberedTimes = 4096;
    auto& ofTime = creations[time];
    // A definition has one alert per time: the one it replaces leaves.
    if (auto const [replaced, first] = ofTime.try_emplace(definitionNumber, id); !first) {
        // Must precede the insertion below: if the same id is remembered again, its place is
        // erased here and put back there.
        places.erase(replaced->second);
        replaced->second = id;
    }
    places.insert_or_assign(id, Place{time, definitionNumber});
    // A call adds at most one time, so dropping one is enough. If the oldest is 100, the mark
    // becomes 100 and 101 is still covered.
    if (creations.size() > rememberedTimes) {
        storedUpTo = creations.begin()->first;
        dropBefore(storedUpTo + 1);
    }
}

void RecentAlertCreations::forgetGone(std::uint64_t id) {
    auto const place = places.find(id);
    if (place == places.end()) return;
    if (auto const same = creations.find(place->second.time); same != creations.end()) {
        // The id is compared so that a newer alert under the same keys survives.
        if (auto const entry = same->second.find(place->second.definitionNumber);
            entry != same->second.end() && entry->second == id) {
            same->second.erase(entry);
        }
        // An empty time would still count towards the limit.
        if (same->second.empty()) creations.erase(same);
    }
    places.erase(place);
}

void RecentAlertCreations::forgetAll() {
    // Read before the clearing, which loses the newest time.
    if (!creations.empty()) storedUpTo = std::max(storedUpTo, creations.rbegin()->first);
    creations.clear();
    places.clear();
}

void RecentAlertCreations::forgetBefore(std::int64_t time) {
    dropBefore(time);
    // At the minimum, time - 1 would overflow. For 500 the mark becomes at least 499.
    if (time > std::numeric_limits<std::int64_t>::min()) storedUpTo = std::max(storedUpTo, time - 1);
}

void RecentAlertCreations::dropBefore(std::int64_t time) {
    auto const end = creations.lower_bound(time);
    for (auto at = creations.begin(); at != end; ++at) {
        for (auto const& [definitionNumber, id] : at->second) places.erase(id);
    }
    creations.erase(creations.begin(), end);
}

}  // namespace OstrelIot::AlertNotifier
