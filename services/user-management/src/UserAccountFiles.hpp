#pragma once

#include "ostrel/core/FileJournal.hpp"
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
    // `answer`, when given, hears once a copy holding it is written.
    void changed(WriteBehind::Urgency urgency, WriteBehind::Answer answer = {}) {
        runtimeUsersFile.changed(urgency, std::move(answer));
    }
    // The write of a change (ChangesOnDisk): takes the deleted user, if
    // any, out of the project's file, then writes these users as the
    // runtime user file; each is synced. Raises when either file does not
    // hold the change, and both then hold what they held before (but for a
    // project's file that cannot be given its old text back, which is
    // logged). A write behind the loop that was copied earlier never lands
    // after it, and none is copied until `settled`: the caller takes the
    // change in on the loop first.
    std::function<void()> changeWrite(UserDirectory::Records users, std::optional<std::string> deletedProjectUser);
    void settled() { runtimeUsersFile.release(); }

private:
    WriteBehind::Write runtimeUsersWrite();
    // Each write carries the number of its copy; a write lands only when no
    // later copy has landed before it.
    struct WriteOrder {
        std::mutex mutex;
        std::uint64_t landed = 0;
        // The runtime file could not be read at the start: the first write
        // that gets to it moves it aside. A write that fails before it does
        // leaves that to the next one.
        bool keepAside = false;
    };
    // The project's file before and after the deleted user's entry is taken
    // out of it.
    struct ProjectFileChange {
        std::string before;
        std::string after;
    };
    // None when the file holds no entry of the user (or there is no file);
    // raises, naming the reason, when it cannot be read.
    static std::optional<ProjectFileChange> projectFileWithout(std::filesystem::path const& path,
                                                               std::string const& deletedId);
    // `together`: another file that changes with the runtime file, written
    // with it as one change (writeFilesTogether).
    static bool writeInOrder(WriteOrder& order, std::uint64_t copy, UserDirectory::Records const& users,
                             std::filesystem::path const& path, std::string const& stamp,
                             std::optional<FileInChange> const& together = std::nullopt);

    std::filesystem::path const runtimeUsers;
    std::filesystem::path const projectUsers;
    UserDirectory const& directory;
    Clock const now;
    std::shared_ptr<ServiceAsioHandler> const writer;
    std::uint64_t copies = 0;
    std::shared_ptr<WriteOrder> const order = std::make_shared<WriteOrder>();
    // Last: written out when the files go, after the writer has stopped.
    WriteBehind runtimeUsersFile;
};

}  // namespace OstrelIot::UserManagement
