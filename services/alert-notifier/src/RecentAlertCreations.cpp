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
    creations[time][definitionNumber] = id;
    times[id] = time;
    if (creations.size() > rememberedTimes) {
        storedUpTo = creations.begin()->first;
        dropBefore(storedUpTo + 1);
    }
}

void RecentAlertCreations::forgetGone(std::uint64_t id) {
    auto const time = times.find(id);
    if (time == times.end()) return;
    if (auto const same = creations.find(time->second); same != creations.end()) {
        std::erase_if(same->second, [id](auto const& entry) { return entry.second == id; });
        if (same->second.empty()) creations.erase(same);
    }
    times.erase(time);
}

void RecentAlertCreations::forgetAll() {
    if (!creations.empty()) storedUpTo = std::max(storedUpTo, creations.rbegin()->first);
    creations.clear();
    times.clear();
}

void RecentAlertCreations::forgetBefore(std::int64_t time) {
    dropBefore(time);
    if (time > std::numeric_limits<std::int64_t>::min()) storedUpTo = std::max(storedUpTo, time - 1);
}

void RecentAlertCreations::dropBefore(std::int64_t time) {
    auto const end = creations.lower_bound(time);
    for (auto at = creations.begin(); at != end; ++at) {
        for (auto const& [definitionNumber, id] : at->second) times.erase(id);
    }
    creations.erase(creations.begin(), end);
}

}  // namespace OstrelIot::AlertNotifier
