#include "UserAccountFiles.hpp"

#include "UserFiles.hpp"

#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/TessalWebUserDefinitionConverter.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fstream>
#include <stdexcept>
#include <utility>

namespace OstrelIot::UserManagement {

UserAccountFiles::UserAccountFiles(std::filesystem::path runtimeUsers, std::filesystem::path projectUsers,
                                   UserDirectory const& directory, Clock now, StoreLoops const& loops)
    : runtimeUsers(std::move(runtimeUsers)),
      projectUsers(std::move(projectUsers)),
      directory(directory),
      now(std::move(now)),
      writer(loops.writer),
      runtimeUsersFile(loops.owner, loops.writer, [this] { return runtimeUsersWrite(); }) {}

std::vector<UserDefinition> UserAccountFiles::readRuntimeUsers() {
    try {
        return readRuntimeUserDefinitions(runtimeUsers);
    } catch (std::exception const&) {
        spdlog::error("user-management: Couldn't read runtime user definitions from {}", runtimeUsers.string());
        runtimeFileUnreadable = true;
        return {};
    }
}

bool UserAccountFiles::writeInOrder(WriteOrder& order, std::uint64_t copy, UserDirectory::Records const& users,
                                    std::filesystem::path const& path, bool keepAside, std::string const& stamp) {
    // Held through the write: two writes of the file never cross.
    std::lock_guard lock(order.mutex);
    if (copy < order.landed) return true;
    try {
        if (keepAside && std::filesystem::exists(path)) {
            auto const kept = keepUnreadableFile(path, stamp);
            spdlog::warn("user-management: Kept the unreadable runtime user definitions as {}", kept.string());
        }
        nlohmann::json json;  // null when there is no user
        for (auto const& user : users) json.push_back(TessalWebUserDefinitionConverter::toJson(*user));
        writePrivateJsonFile(json, path);
        order.landed = copy;
        return true;
    } catch (std::exception const& error) {
        spdlog::error("user-management: Couldn't write user definitions to {}: {}", path.string(), error.what());
        return false;
    }
}

// The users as they are, taken on the service's thread (a pointer per
// user); converted and written on the writer's.
WriteBehind::Write UserAccountFiles::runtimeUsersWrite() {
    return [order = order, copy = ++copies, users = directory.records(), path = runtimeUsers,
            keepAside = std::exchange(runtimeFileUnreadable, false),
            stamp = std::to_string(now().time_since_epoch().count())] {
        writeInOrder(*order, copy, users, path, keepAside, stamp);
    };
}

std::function<void()> UserAccountFiles::changeWrite(UserDirectory::Records users,
                                                    std::optional<std::string> deletedProjectUser) {
    runtimeUsersFile.hold();
    return [order = order, copy = ++copies, users = std::move(users), path = runtimeUsers,
            keepAside = std::exchange(runtimeFileUnreadable, false),
            stamp = std::to_string(now().time_since_epoch().count()), projectUsers = projectUsers,
            deletedProjectUser = std::move(deletedProjectUser)] {
        if (!writeInOrder(*order, copy, users, path, keepAside, stamp))
            throw std::runtime_error("the runtime user file was not written");
        if (deletedProjectUser) writeProjectUserFile(projectUsers, *deletedProjectUser);
    };
}

// The deleted user's entry leaves the project's file; every other entry
// stays as the file has it. Nothing of the running users is copied in: the
// project's file is readable by everyone, and a password digest is the
// credential itself, so digests set at run time live in the runtime user
// file alone (whose users come back from there).
void UserAccountFiles::writeProjectUserFile(std::filesystem::path const& path, std::string const& deletedId) {
    try {
        // Read as the host reads it at the start: within its bound, and
        // refused when nested deeper than the host takes (writing such a
        // tree back would recurse once per level).
        requireFileWithin(path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
        std::ifstream in(path);
        auto project = parseJsonStream(in);
        in.close();
        auto& users = project.at("Users");
        if (!users.is_array()) return;
        auto const before = users.size();
        std::erase_if(users.get_ref<nlohmann::json::array_t&>(), [&deletedId](nlohmann::json const& user) {
            return user.is_object() && user.value("ID", nlohmann::json()) == deletedId;
        });
        if (users.size() == before) return;
        // The project's own file keeps its mode.
        writeJsonWithin(FileHandling(), project, path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
    } catch (std::length_error const& refused) {
        spdlog::error("user-management: Couldn't write user definitions to {}: {}", path.string(), refused.what());
    } catch (std::exception const&) {
        spdlog::error("user-management: Couldn't write user definitions to {}", path.string());
    }
}

}  // namespace OstrelIot::UserManagement
