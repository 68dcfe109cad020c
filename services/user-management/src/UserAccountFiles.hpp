#pragma once

#include "UserDirectory.hpp"
#include "WriteBehind.hpp"

#include "ostrel/core/TimePoint.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace OstrelIot::UserManagement {

using Clock = std::function<TimePoint()>;

// The two files of the users: the runtime user file, which keeps the whole
// user table between starts and is written behind the loop, and the
// project's own user file, from which a deleted user is taken out.
class UserAccountFiles {
public:
    UserAccountFiles(std::filesystem::path runtimeUsers, std::filesystem::path projectUsers,
                     UserDirectory const& directory, Clock now, StoreLoops const& loops);

    // The users of the runtime user file; none when it cannot be read, which
    // is logged, and the file is then moved aside before the first write so
    // that what it held is not lost.
    std::vector<UserDefinition> readRuntimeUsers();
    // The user table changed: a lock, a password or a changed user is
    // written at once; failure counts and login times at most once a second.
    void changed(WriteBehind::Urgency urgency) { runtimeUsersFile.changed(urgency); }
    // So that a deleted project user does not come back at the next start.
    void writeProjectUserFile(std::string const& deletedId);

private:
    WriteBehind::Write runtimeUsersWrite();

    std::filesystem::path const runtimeUsers;
    std::filesystem::path const projectUsers;
    UserDirectory const& directory;
    Clock const now;
    bool runtimeFileUnreadable = false;
    // Last: written out when the files go, after the writer has stopped.
    WriteBehind runtimeUsersFile;
};

}  // namespace OstrelIot::UserManagement
