#pragma once

#include "ostrel/core/FileJournal.hpp"
#include "ostrel/core/UserDefinition.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string_view>
#include <vector>

namespace OstrelIot::UserManagement {

// The users of the runtime user file in file order; none when there is no
// file. Raises when the file cannot be read or a user in it not converted.
std::vector<UserDefinition> readRuntimeUserDefinitions(std::filesystem::path const& path);

// The project's users with what the runtime file keeps of them: a user
// created or changed at run time comes whole from the runtime file (also
// when the project no longer has him); of a project user only his failed
// logins, password history and time stamps come back, not a lock. Of equal
// IDs the first is kept.
std::vector<UserDefinition> mergeUserDefinitions(std::vector<UserDefinition> const& projectUsers,
                                                 std::vector<UserDefinition> const& runtimeUsers);

// Replaces the file whole and atomically, readable by the owner only: it
// holds password digests. Creates missing folders; raises on failure.
void writePrivateJsonFile(nlohmann::json const& json, std::filesystem::path const& path);
// The same file as one of a change of several (writeFilesTogether).
FileInChange privateJsonFileChange(nlohmann::json const& json, std::filesystem::path const& path);

// Moves an unreadable file aside under a new name in the same folder
// ("<name>.unreadable-<milliseconds since the epoch>") and returns that
// name; raises when it cannot.
std::filesystem::path keepUnreadableFile(std::filesystem::path const& path, std::string_view timeText);

}  // namespace OstrelIot::UserManagement
