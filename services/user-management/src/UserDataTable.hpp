#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace OstrelIot::UserManagement {

// Small named texts of the operator front end, bound to a user (key "" for
// all users) and to an operator session (0 for all sessions): one slot per
// user and session.
//
// A copy is cheap (a slot's values are shared until one of the copies
// changes them), so that the file can be written from a copy on another
// thread while the table goes on changing.
class UserDataTable {
public:
    // What front ends can make the process keep, and write to the project
    // folder with every change: a slot holds at most MAX_SLOT_BYTES (keys and
    // values together, each counted as the file holds it: jsonWrittenBytes) in at most MAX_KEYS_PER_SLOT keys, a user (or nobody,
    // "") at most MAX_USER_BYTES in MAX_KEYS_PER_USER keys over all his
    // slots, the whole table at most MAX_TABLE_BYTES in MAX_KEYS keys. A key
    // costs some 100 bytes of the heap beside its texts (its node, its
    // bucket; in the file's tree as it is written or read, some 150), which
    // its texts' bytes do not count: the keys are bounded too, so that short
    // keys cannot make the table take 50 times its bytes (6.5 MB at most for
    // all keys, 20 MB of the file's tree with each key in a slot of its own).
    static constexpr std::size_t MAX_KEYS_PER_SLOT = 1000;
    static constexpr std::size_t MAX_SLOT_BYTES = 64 * 1024;
    static constexpr std::size_t MAX_USER_BYTES = 1024 * 1024;
    static constexpr std::size_t MAX_KEYS_PER_USER = 8 * 1024;
    static constexpr std::size_t MAX_TABLE_BYTES = 8 * 1024 * 1024;
    static constexpr std::size_t MAX_KEYS = 64 * 1024;

    // Nothing when stored; else the bound that refused it (and nothing is
    // stored).
    std::optional<std::string_view> set(std::string const& user, std::uint32_t session, std::string const& key,
                                        std::string const& value);
    // The stored value, or nothing. A lookup stores nothing.
    std::optional<std::string> get(std::string const& user, std::uint32_t session, std::string const& key) const;
    // Whether anything was removed.
    bool removeSession(std::uint32_t session);
    bool removeUser(std::string const& user);

    std::size_t bytes() const { return totalBytes; }
    std::size_t keys() const { return totalKeys; }

    // {"<user>": [[<session>, {"<key>": "<value>", ...}], ...], ...}
    nlohmann::json toJson() const;
    // Raises for any other shape. Values beyond the bounds are left out;
    // `skipped` (when given) tells how many. The slots of single operator
    // sessions are left out too (`ended` tells how many): no session outlives
    // the process, and a file read at a start holds only those that were
    // open when it ended, which would otherwise take their user's share for
    // ever.
    static UserDataTable fromJson(nlohmann::json const& json, std::size_t* skipped = nullptr,
                                  std::size_t* ended = nullptr);

private:
    using Values = std::unordered_map<std::string, std::string>;
    struct Slot {
        std::shared_ptr<Values const> values;
        std::size_t bytes = 0;
    };
    struct User {
        std::map<std::uint32_t, Slot> sessions;
        std::size_t bytes = 0;
        std::size_t keys = 0;
    };
    std::unordered_map<std::string, User> table;
    std::size_t totalBytes = 0;
    std::size_t totalKeys = 0;
};

}  // namespace OstrelIot::UserManagement
