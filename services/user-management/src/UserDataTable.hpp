#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace OstrelIot::UserManagement {

// Small named texts of the operator front end, bound to a user (key "" for
// all users) and to an operator session (0 for all sessions).
class UserDataTable {
public:
    // What one front end can make the process keep: values for all users
    // and all sessions live as long as the project, so their number and size
    // are bounded.
    static constexpr std::size_t MAX_KEYS_PER_SLOT = 1000;
    static constexpr std::size_t MAX_TEXT_SIZE = 64 * 1024;

    // False (and nothing stored) beyond the bounds above.
    bool set(std::string const& user, std::uint32_t session, std::string const& key, std::string const& value);
    // The stored value, or nothing. A lookup stores nothing.
    std::optional<std::string> get(std::string const& user, std::uint32_t session, std::string const& key) const;
    // Whether anything was removed.
    bool removeSession(std::uint32_t session);
    bool removeUser(std::string const& user);

    // {"<user>": [[<session>, {"<key>": "<value>", ...}], ...], ...}
    nlohmann::json toJson() const;
    // Raises for any other shape.
    static UserDataTable fromJson(nlohmann::json const& json);

private:
    using Values = std::unordered_map<std::string, std::string>;
    std::unordered_map<std::string, std::map<std::uint32_t, Values>> table;
};

}  // namespace OstrelIot::UserManagement
