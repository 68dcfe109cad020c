#include "UserDataTable.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace OstrelIot::UserManagement {

bool UserDataTable::set(std::string const& user, std::uint32_t session, std::string const& key,
                        std::string const& value) {
    if (key.size() > MAX_TEXT_SIZE || value.size() > MAX_TEXT_SIZE) return false;
    auto& values = table[user][session];
    auto const existing = values.find(key);
    if (existing != values.end()) {
        existing->second = value;
        return true;
    }
    if (values.size() >= MAX_KEYS_PER_SLOT) return false;
    values.emplace(key, value);
    return true;
}

std::optional<std::string> UserDataTable::get(std::string const& user, std::uint32_t session,
                                              std::string const& key) const {
    auto const byUser = table.find(user);
    if (byUser == table.end()) return std::nullopt;
    auto const bySession = byUser->second.find(session);
    if (bySession == byUser->second.end()) return std::nullopt;
    auto const value = bySession->second.find(key);
    if (value == bySession->second.end()) return std::nullopt;
    return value->second;
}

bool UserDataTable::removeSession(std::uint32_t session) {
    bool removed = false;
    for (auto& [user, sessions] : table) removed = sessions.erase(session) > 0 || removed;
    return removed;
}

bool UserDataTable::removeUser(std::string const& user) { return table.erase(user) > 0; }

nlohmann::json UserDataTable::toJson() const {
    auto json = nlohmann::json::object();
    for (auto const& [user, sessions] : table) {
        auto pairs = nlohmann::json::array();
        for (auto const& [session, values] : sessions) {
            pairs.push_back(nlohmann::json::array({session, nlohmann::json(values)}));
        }
        json[user] = std::move(pairs);
    }
    return json;
}

UserDataTable UserDataTable::fromJson(nlohmann::json const& json) {
    if (!json.is_object()) throw std::runtime_error("user data is no object");
    UserDataTable result;
    for (auto const& [user, pairs] : json.items()) {
        if (!pairs.is_array()) throw std::runtime_error("user data of a user is no list");
        auto& sessions = result.table[user];
        for (auto const& pair : pairs) {
            if (!pair.is_array() || pair.size() != 2) throw std::runtime_error("user data entry is no pair");
            if (!pair.at(1).is_object()) throw std::runtime_error("user data values are no object");
            auto& values = sessions[pair.at(0).get<std::uint32_t>()];
            for (auto const& [key, value] : pair.at(1).items()) values[key] = value.get<std::string>();
        }
    }
    return result;
}

}  // namespace OstrelIot::UserManagement
