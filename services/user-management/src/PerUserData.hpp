#pragma once

#include "UserDataTable.hpp"
#include "WriteBehind.hpp"

#include "ostrel/broker/UserServerError.hpp"
#include "ostrel/core/ChangesOnDisk.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::UserManagement {

// The per-user data of the operator front ends with its file, read when the
// object is made. A save counts once its file is synced: it is made on a
// copy of the values in force, written on the writer's thread as a change
// that takes its turn (ChangesOnDisk), and only then taken into the values
// that reads see and that later writes hold; answered after that, on the
// loop. A save whose write fails is answered so and changes nothing: reads
// go on seeing the value before it, and no later write stores it. The saves
// that come while a write is under way share the next one. Ended sessions
// and deleted users go at once from what reads see, written behind the
// loop: an ended session's at most once a second, a deleted user's at once
// and answered once the file no longer holds them.
class PerUserData {
public:
    // Reads the file; an unreadable one is logged and starts an empty table.
    PerUserData(std::filesystem::path file, StoreLoops const& loops);
    // Takes in a save the stopped writer has landed, before the last write.
    ~PerUserData();
    PerUserData(PerUserData const&) = delete;
    PerUserData& operator=(PerUserData const&) = delete;

    // Ok once synced, InvalidData (nothing changed) past a bound,
    // NotAvailable when the file could not be written (nothing changed).
    using SaveAnswer = std::function<void(UserServerError)>;
    // The value for the user (or "" for all users) and the slot's session
    // (0 for all sessions); `requester` is the session that asks, named
    // when a value is refused.
    void setUserData(std::string const& user, std::uint32_t session, std::string const& key, std::string const& value,
                     std::uint32_t requester, SaveAnswer done);
    // The stored value, or "".
    std::string getUserData(std::string const& user, std::uint32_t session, std::string const& key) const;
    // A deleted user's data goes at once; `done` comes on the loop once the
    // file no longer holds it, with whether its write went through (when it
    // did not, the data stays gone from reads and the next write takes it
    // out). An ended session's data may wait.
    using RemovalAnswer = std::function<void(bool written)>;
    void removeUser(std::string const& user, RemovalAnswer done);
    void removeSession(std::uint32_t session);

private:
    struct Save {
        std::string user;
        std::uint32_t session = 0;
        std::string key;
        std::string value;
        SaveAnswer done;
        // Its slot was taken out (an ended session, a deleted user) after it
        // came: written with the rest if already copied, never taken in.
        bool dropped = false;
    };
    void loadUserData();
    WriteBehind::Write userDataWrite() const;
    // The next batch of saves as a change, on the loop at its turn.
    std::optional<ChangesOnDisk::Change> nextBatch();
    void takeIn(bool written);
    // `saving` made again from the values in force and the saves not taken
    // in; a waiting save that no longer fits without a batch that failed is
    // answered NotAvailable and let go.
    void makeSaving();
    template <class Matches>
    bool drop(Matches const& matches);

    std::filesystem::path const file;
    // The values in force: on disk, or taken out since. What reads see and
    // what a write behind the loop writes.
    UserDataTable userData;
    // `userData` with every save not yet taken in made on it: where a save's
    // bounds are checked, and what the next batch writes.
    UserDataTable saving;
    // The saves of the batch being written, and those that wait for the next.
    std::vector<Save> writing;
    std::vector<Save> waiting;
    bool batchQueued = false;
    // A refused save is logged once until a save succeeds again.
    bool refusalLogged = false;
    // Written out when the data goes, after the writer has stopped and the
    // saves have been settled.
    WriteBehind userDataFile;
    // Last: gone first, taking in what the writer landed.
    ChangesOnDisk saves;
};

}  // namespace OstrelIot::UserManagement
