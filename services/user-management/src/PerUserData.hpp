#pragma once

#include "UserDataTable.hpp"
#include "WriteBehind.hpp"

#include "ostrel/broker/UserServerError.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace OstrelIot::UserManagement {

// The per-user data of the operator front ends with its file, read when the
// object is made and written behind the loop: the saves that come while a
// write is under way share the next one, and each is answered once the
// write that holds it is synced. Ended sessions are written out at most
// once a second.
class PerUserData {
public:
    // Reads the file; an unreadable one is logged and starts an empty table.
    PerUserData(std::filesystem::path file, StoreLoops const& loops);

    // Ok once synced, InvalidData (nothing changed) past a bound,
    // NotAvailable when the file could not be written.
    using SaveAnswer = std::function<void(UserServerError)>;
    // The value for the user (or "" for all users) and the slot's session
    // (0 for all sessions); `requester` is the session that asks, named
    // when a value is refused.
    void setUserData(std::string const& user, std::uint32_t session, std::string const& key, std::string const& value,
                     std::uint32_t requester, SaveAnswer done);
    // The stored value, or "".
    std::string getUserData(std::string const& user, std::uint32_t session, std::string const& key) const;
    // A deleted user's data goes at once, an ended session's may wait.
    void removeUser(std::string const& user);
    void removeSession(std::uint32_t session);

private:
    void loadUserData();
    WriteBehind::Write userDataWrite() const;

    std::filesystem::path const file;
    UserDataTable userData;
    // A refused save is logged once until a save succeeds again.
    bool refusalLogged = false;
    // Last: written out when the data goes, after the writer has stopped.
    WriteBehind userDataFile;
};

}  // namespace OstrelIot::UserManagement
