#pragma once

#include "UserDirectory.hpp"
#include "WriteBehind.hpp"

#include "ostrel/core/TimePoint.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::UserManagement {

using Clock = std::function<TimePoint()>;

// The two files of the users: the runtime user file, which keeps the whole
// user table between starts, and the project's own user file, from which a
// deleted user is taken out. A change that is answered as done (a user
// created, changed or deleted, a password set) is written and synced before
// it is answered; what a login notes (failure counts, login times, a lock)
// is written behind the loop.
class UserAccountFiles {
public:
    UserAccountFiles(std::filesystem::path runtimeUsers, std::filesystem::path projectUsers,
                     UserDirectory const& directory, Clock now, StoreLoops const& loops);

    // The users of the runtime user file; none when it cannot be read, which
    // is logged, and the file is then moved aside before the first write so
    // that what it held is not lost.
    std::vector<UserDefinition> readRuntimeUsers();
    // What a login noted: a lock is written at once, failure counts and
    // login times at most once a second, all behind the loop.
    void changed(WriteBehind::Urgency urgency) { runtimeUsersFile.changed(urgency); }
    // The write of a change (ChangesOnDisk): writes these users as the
    // runtime user file and syncs it, and then takes the deleted user, if
    // any, out of the project's file; raises when the runtime file does not
    // hold them (the file stays as it was). A write behind the loop that was
    // copied earlier never lands after it, and none is copied until
    // `settled`: the caller takes the change in on the loop first.
    std::function<void()> changeWrite(UserDirectory::Records users, std::optional<std::string> deletedProjectUser);
    void settled() { runtimeUsersFile.release(); }

private:
    WriteBehind::Write runtimeUsersWrite();
    // Each write carries the number of its copy; a write lands only when no
    // later copy has landed before it.
    struct WriteOrder {
        std::mutex mutex;
        std::uint64_t landed = 0;
    };
    // So that a deleted project user does not come back at the next start.
    static void writeProjectUserFile(std::filesystem::path const& path, std::string const& deletedId);
    static bool writeInOrder(WriteOrder& order, std::uint64_t copy, UserDirectory::Records const& users,
                             std::filesystem::path const& path, bool keepAside, std::string const& stamp);

    std::filesystem::path const runtimeUsers;
    std::filesystem::path const projectUsers;
    UserDirectory const& directory;
    Clock const now;
    std::shared_ptr<ServiceAsioHandler> const writer;
    bool runtimeFileUnreadable = false;
    std::uint64_t copies = 0;
    std::shared_ptr<WriteOrder> const order = std::make_shared<WriteOrder>();
    // Last: written out when the files go, after the writer has stopped.
    WriteBehind runtimeUsersFile;
};

}  // namespace OstrelIot::UserManagement
