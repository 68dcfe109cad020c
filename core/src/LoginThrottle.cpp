#include "ostrel/core/LoginThrottle.hpp"

#include "ostrel/core/AddressGroup.hpp"
#include "ostrel/core/StringHelper.hpp"


#include <algorithm>
#include <array>
#include <cstring>
#include <random>

namespace OstrelIot {

namespace {

using std::chrono::milliseconds;

milliseconds roundedUp(LoginThrottle::Clock::duration duration) {
    auto const wait = std::chrono::ceil<milliseconds>(duration);
    return std::max(wait, milliseconds(1));
}

std::string randomSalt() {
    std::random_device random;
    std::string salt;
    for (int i = 0; i < 4; ++i) {
        auto const word = random();
        salt.append(reinterpret_cast<char const*>(&word), sizeof word);
    }
    return salt;
}

}  // namespace

LoginThrottle::LoginThrottle(Settings settings, std::function<Clock::time_point()> now)
    : settings(settings), now(std::move(now)), nameSalt(randomSalt()) {}

std::string LoginThrottle::hostOf(std::string const& address) { return addressGroupOf(address); }

std::uint64_t LoginThrottle::nameKey(std::string_view name) const {
    return std::hash<std::string>()(nameSalt + StringHelper::upperCase(name));
}

bool LoginThrottle::forgotten(Failures const& entry, Clock::time_point at) const {
    return at >= std::max(entry.last, entry.blockedUntil) + settings.window;
}

void LoginThrottle::drop(Order& list, Order::iterator entry) {
    byHost.erase(entry->host);
    list.erase(entry);
}

milliseconds LoginThrottle::waitBefore(std::string const& address, std::string_view name) {
    std::lock_guard lock(mutex);
    auto const at = now();
    // The address first: a shut-out address must not use up the name's slot
    // that the user himself may be waiting for.
    auto const found = byHost.find(hostOf(address));
    if (found == byHost.end()) {
        if (!hasRoom(at)) {
            if (at < nextCheckWhenFull) return roundedUp(nextCheckWhenFull - at);
            nextCheckWhenFull = at + settings.whenFullOneCheckPer;
        }
    } else {
        auto const [list, entry] = found->second;
        if (forgotten(*entry, at)) {
            drop(*list, entry);
        } else if (at < entry->blockedUntil) {
            return roundedUp(entry->blockedUntil - at);
        }
    }
    return nameWait(nameKey(name), at);
}

milliseconds LoginThrottle::failed(std::string const& address, std::string_view name) {
    std::lock_guard lock(mutex);
    auto const at = now();
    auto const key = nameKey(name);
    auto const nameDelay = nameFailed(key, at);
    auto host = hostOf(address);
    auto found = byHost.find(host);
    if (found != byHost.end() && forgotten(*found->second.second, at)) {
        drop(*found->second.first, found->second.second);
        found = byHost.end();
    }
    if (found == byHost.end()) {
        // A full table of shut-out addresses: this one checked under the
        // shared rate, which is all that holds it.
        if (!makeRoom(at)) return nameDelay;
        counting.push_back(Failures{.host = host, .byName = {}, .seenNames = {}});
        found = byHost.emplace(std::move(host), std::pair{&counting, std::prev(counting.end())}).first;
    } else {
        auto& [list, entry] = found->second;
        list->splice(list->end(), *list, entry);
    }
    auto& [list, entry] = found->second;
    if (!settings.countRepeatedNames && repeated(*entry, key)) return nameDelay;
    entry->last = at;
    auto named = std::find_if(entry->byName.begin(), entry->byName.end(),
                              [key](auto const& counted) { return counted.first == key; });
    if (named != entry->byName.end()) {
        ++named->second;
    } else if (entry->byName.size() < NAMES_PER_ADDRESS) {
        entry->byName.emplace_back(key, 1);
    }
    auto const shutOutAt = std::max<std::size_t>(settings.shutOutAfter, 1);
    if (++entry->count < shutOutAt) return nameDelay;

    if (!entry->shutOut) {
        entry->shutOut = true;
        shutOut.splice(shutOut.end(), *list, entry);
        list = &shutOut;
    }
    // Doubling from the first delay; past 30 doublings any sane cap is reached.
    auto const doublings = std::min<std::size_t>(entry->count - shutOutAt, 30);
    auto const delay = std::min<milliseconds>(settings.firstDelay * (std::int64_t{1} << doublings), settings.maxDelay);
    entry->blockedUntil = at + delay;
    return std::max(delay, nameDelay);
}

void LoginThrottle::succeeded(std::string const& address, std::string_view name) {
    std::lock_guard lock(mutex);
    auto const key = nameKey(name);
    names.erase(key);
    auto const found = byHost.find(hostOf(address));
    if (found == byHost.end()) return;
    auto const [list, entry] = found->second;
    auto const named = std::find_if(entry->byName.begin(), entry->byName.end(),
                                    [key](auto const& counted) { return counted.first == key; });
    if (named == entry->byName.end()) return;
    entry->count -= std::min(entry->count, named->second);
    entry->byName.erase(named);
    if (entry->count == 0) drop(*list, entry);
}

std::size_t LoginThrottle::trackedAddresses() const {
    std::lock_guard lock(mutex);
    return byHost.size();
}

std::size_t LoginThrottle::trackedNames() const {
    std::lock_guard lock(mutex);
    return names.size();
}

long long LoginThrottle::retryAfterSeconds(milliseconds wait) {
    return std::chrono::ceil<std::chrono::seconds>(wait).count();
}

// The entries that need no memory any more go. The shut-out list is in the
// order of the last failure, and an entry's window ends at most the longest
// delay after it, so the forgotten ones gather at its front.
bool LoginThrottle::hasRoom(Clock::time_point at) {
    while (!counting.empty() && forgotten(counting.front(), at)) drop(counting, counting.begin());
    while (!shutOut.empty() && forgotten(shutOut.front(), at)) drop(shutOut, shutOut.begin());
    return byHost.size() < std::max<std::size_t>(settings.maxAddresses, 1) || !counting.empty();
}

// At the cap, the address that was never shut out and failed longest ago
// leaves.
bool LoginThrottle::makeRoom(Clock::time_point at) {
    if (!hasRoom(at)) return false;
    while (byHost.size() >= std::max<std::size_t>(settings.maxAddresses, 1)) drop(counting, counting.begin());
    return true;
}

bool LoginThrottle::repeated(Failures& entry, std::uint64_t key) const {
    if (entry.seenNames.empty()) entry.seenNames.resize(std::max<std::size_t>(settings.distinctNameBits / 64, 1));
    auto const bit = key % (entry.seenNames.size() * 64);
    auto& word = entry.seenNames[bit / 64];
    auto const mask = std::uint64_t{1} << (bit % 64);
    if ((word & mask) != 0) return true;
    word |= mask;
    return false;
}

bool LoginThrottle::forgotten(NameBudget const& budget, Clock::time_point at) const {
    return at >= std::max(budget.last, budget.nextCheck) + settings.window;
}

// The name's budget, unless its window has passed.
std::unordered_map<std::uint64_t, LoginThrottle::NameBudget>::iterator LoginThrottle::keptName(std::uint64_t key,
                                                                                               Clock::time_point at) {
    auto const found = names.find(key);
    if (found == names.end() || !forgotten(found->second, at)) return found;
    names.erase(found);
    return names.end();
}

milliseconds LoginThrottle::nameWait(std::uint64_t key, Clock::time_point at) {
    if (settings.nameShutOutAfter == 0) return milliseconds(0);
    auto found = keptName(key, at);
    if (found == names.end()) {
        if (hasRoomForName(at)) return milliseconds(0);
        if (at < nextNameCheckWhenFull) return roundedUp(nextNameCheckWhenFull - at);
        nextNameCheckWhenFull = at + settings.firstDelay;
        return milliseconds(0);
    }
    auto& budget = found->second;
    if (!budget.limited) return milliseconds(0);
    if (at < budget.nextCheck) return roundedUp(budget.nextCheck - at);
    // This check takes the slot: checks asked at the same moment from other
    // addresses wait for the next one.
    budget.nextCheck = at + budget.delay;
    return milliseconds(0);
}

milliseconds LoginThrottle::nameFailed(std::uint64_t key, Clock::time_point at) {
    if (settings.nameShutOutAfter == 0) return milliseconds(0);
    auto found = keptName(key, at);
    if (found == names.end()) {
        // A full table of names on their slow rate: this one was checked
        // under the rate the names that are not kept share.
        if (!hasRoomForName(at)) return milliseconds(0);
        if (names.size() >= std::max<std::size_t>(settings.maxNames, 1)) {
            auto oldest = names.end();
            for (auto it = names.begin(); it != names.end(); ++it) {
                if (!it->second.limited && (oldest == names.end() || it->second.last < oldest->second.last)) {
                    oldest = it;
                }
            }
            names.erase(oldest);
        }
        found = names.emplace(key, NameBudget{}).first;
    }
    auto& budget = found->second;
    budget.last = at;
    if (++budget.count < settings.nameShutOutAfter) return milliseconds(0);
    auto const doublings = std::min<std::size_t>(budget.count - settings.nameShutOutAfter, 30);
    budget.delay = std::min<milliseconds>(settings.firstDelay * (std::int64_t{1} << doublings), settings.nameMaxDelay);
    budget.limited = true;
    budget.nextCheck = std::max(budget.nextCheck, at + budget.delay);
    return roundedUp(budget.nextCheck - at);
}

// Names whose window has passed go first; a table full of names on their
// slow rate keeps them (or a guesser would push the name he guesses out with
// made-up ones and start it afresh).
bool LoginThrottle::hasRoomForName(Clock::time_point at) {
    auto const cap = std::max<std::size_t>(settings.maxNames, 1);
    if (names.size() < cap) return true;
    std::erase_if(names, [&](auto const& entry) { return forgotten(entry.second, at); });
    if (names.size() < cap) return true;
    return std::any_of(names.begin(), names.end(), [](auto const& entry) { return !entry.second.limited; });
}

}  // namespace OstrelIot
