/*
 * Keeps texts by user, session and key, bounded in bytes and in number of keys at three levels:
 * the slot, the user and the whole table. Both are counted as values come and go, so a bound is
 * checked without walking the table. set() takes a value in, and the two remove methods give its
 * share back. toJson() and fromJson() carry the table to and from JSON; reading goes through
 * set(), so the same bounds and counts hold.
 */
#include "UserDataTable.hpp"

#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/NumberFit.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace OstrelIot::UserManagement {

// The bounds are checked before anything is written, so a refusal leaves no empty user or slot
// behind. The first bound passed is the one named, from the slot outwards to the table.
std::optional<std::string_view> UserDataTable::set(std::string const& user, std::uint32_t session,
                                                   std::string const& key, std::string const& value) {
    auto userEntry = table.find(user);
    Slot const* slot = nullptr;
    if (userEntry != table.end()) {
        if (auto const found = userEntry->second.sessions.find(session); found != userEntry->second.sessions.end()) {
            slot = &found->second;
        }
    }
    std::size_t replaced = 0;
    bool const existing = slot && slot->values->contains(key);
    // As the file holds them: a control character takes six bytes there.
    if (existing) replaced = jsonWrittenBytes(key) + jsonWrittenBytes(slot->values->at(key));
    auto const added = jsonWrittenBytes(key) + jsonWrittenBytes(value);
    // What is held already counts the pair being replaced, so the subtraction cannot go below
    // zero. A slot of 65,530 bytes whose 20-byte pair gives way to one of 26 comes to 65,536 and
    // fits; with 27 it is refused.
    auto const grows = [&](std::size_t held, std::size_t limit) { return held - replaced + added > limit; };
    if (grows(slot ? slot->bytes : 0, MAX_SLOT_BYTES)) return "the session's values";
    // A new value for a key already there passes the key bounds: a slot with 1,000 keys still
    // takes changes to them.
    if (!existing && slot && slot->values->size() >= MAX_KEYS_PER_SLOT) return "the session's number of keys";
    if (grows(userEntry == table.end() ? 0 : userEntry->second.bytes, MAX_USER_BYTES)) return "the user's values";
    if (!existing && userEntry != table.end() && userEntry->second.keys >= MAX_KEYS_PER_USER) {
        return "the user's number of keys";
    }
    if (grows(totalBytes, MAX_TABLE_BYTES)) return "all values";
    if (!existing && totalKeys >= MAX_KEYS) return "the number of all keys";

    if (userEntry == table.end()) userEntry = table.emplace(user, User{}).first;
    auto& target = userEntry->second.sessions[session];
    // A copy may still share the old values: they are never changed in place.
    auto values = target.values ? std::make_shared<Values>(*target.values) : std::make_shared<Values>();
    (*values)[key] = value;
    target.values = std::move(values);
    // Slot, user and table move by the same difference; otherwise the later subtractions in
    // removeSession() and removeUser() would not match.
    target.bytes = target.bytes - replaced + added;
    userEntry->second.bytes = userEntry->second.bytes - replaced + added;
    totalBytes = totalBytes - replaced + added;
    if (!existing) {
        ++userEntry->second.keys;
        ++totalKeys;
    }
    return std::nullopt;
}

std::optional<std::string> UserDataTable::get(std::string const& user, std::uint32_t session,
                                              std::string const& key) const {
    auto const byUser = table.find(user);
    if (byUser == table.end()) return std::nullopt;
    auto const bySession = byUser->second.sessions.find(session);
    if (bySession == byUser->second.sessions.end()) return std::nullopt;
    auto const value = bySession->second.values->find(key);
    if (value == bySession->second.values->end()) return std::nullopt;
    return value->second;
}

bool UserDataTable::removeSession(std::uint32_t session) {
    bool removed = false;
    // Slots lie under their users, so each user is looked at. Session 0 is treated like another
    // number: passing it drops the slots meant for all sessions.
    for (auto& [user, entry] : table) {
        auto const found = entry.sessions.find(session);
        if (found == entry.sessions.end()) continue;
        // The counts are taken from the slot before it is erased, as found is invalid afterwards.
        // The user's entry stays even without slots; toJson() then writes an empty list for him,
        // which fromJson() reads as no values.
        entry.bytes -= found->second.bytes;
        totalBytes -= found->second.bytes;
        auto const keys = found->second.values ? found->second.values->size() : 0;
        entry.keys -= keys;
        totalKeys -= keys;
        entry.sessions.erase(found);
        removed = true;
    }
    return removed;
}

bool UserDataTable::removeUser(std::string const& user) {
    auto const found = table.find(user);
    if (found == table.end()) return false;
    totalBytes -= found->second.bytes;
    totalKeys -= found->second.keys;
    table.erase(found);
    return true;
}

nlohmann::json UserDataTable::toJson() const {
    auto json = nlohmann::json::object();
    for (auto const& [user, entry] : table) {
        auto pairs = nlohmann::json::array();
        for (auto const& [session, slot] : entry.sessions) {
            pairs.push_back(nlohmann::json::array({session, nlohmann::json(*slot.values)}));
        }
        json[user] = std::move(pairs);
    }
    return json;
}

UserDataTable UserDataTable::fromJson(nlohmann::json const& json, std::size_t* skipped, std::size_t* ended) {
    if (!json.is_object()) throw std::runtime_error("user data is no object");
    UserDataTable result;
    std::size_t left = 0;
    std::size_t endedSlots = 0;
    for (auto const& [user, pairs] : json.items()) {
        if (!pairs.is_array()) throw std::runtime_error("user data of a user is no list");
        for (auto const& pair : pairs) {
            if (!pair.is_array() || pair.size() != 2) throw std::runtime_error("user data entry is no pair");
            if (!pair.at(1).is_object()) throw std::runtime_error("user data values are no object");
            // Only the slot of session 0 outlives its run. A number this
            // table never wrote (past 32 bits, negative, a fraction) names
            // an ended session too, never cut to its low bits: 4294967296
            // read as the live slot 0.
            auto const narrowed = narrowNumber<std::uint32_t>(pair.at(0));
            if (narrowed.fit == Fit::NotANumber) throw std::runtime_error("user data session is no number");
            auto const session = narrowed.held;
            if (!narrowed.exact() || session != 0) {
                ++endedSlots;
                continue;
            }
            // A second pair for session 0 of the same user adds to the first, and a key in both
            // takes the later value if it fits. A value that is not text raises, and the result
            // built so far is dropped.
            for (auto const& [key, value] : pair.at(1).items()) {
                if (result.set(user, session, key, value.get<std::string>())) ++left;
            }
        }
    }
    if (skipped) *skipped = left;
    if (ended) *ended = endedSlots;
    return result;
}

}  // namespace OstrelIot::UserManagement
