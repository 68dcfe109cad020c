#include "UserAccountFiles.hpp"

#include "UserFiles.hpp"

#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/FileJournal.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/TessalWebUserDefinitionConverter.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fstream>
#include <iterator>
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
        std::lock_guard lock(order->mutex);
        order->keepAside = true;
        return {};
    }
}

bool UserAccountFiles::writeInOrder(WriteOrder& order, std::uint64_t copy, UserDirectory::Records const& users,
                                    std::filesystem::path const& path, std::string const& stamp,
                                    std::optional<FileInChange> const& together) {
    // Held through the write: two writes of the file never cross.
    std::lock_guard lock(order.mutex);
    // A later copy holds this change already: only the other file is left.
    if (copy < order.landed && !together) return true;
    try {
        if (copy < order.landed) {
            writeFilesTogether({*together});
            return true;
        }
        if (order.keepAside && std::filesystem::exists(path)) {
            auto const kept = keepUnreadableFile(path, stamp);
            spdlog::warn("user-management: Kept the unreadable runtime user definitions as {}", kept.string());
        }
        order.keepAside = false;
        nlohmann::json json;  // null when there is no user
        for (auto const& user : users) json.push_back(TessalWebUserDefinitionConverter::toJson(*user));
        if (together) {
            writeFilesTogether({*together, privateJsonFileChange(json, path)});
        } else {
            writePrivateJsonFile(json, path);
        }
        order.landed = copy;
        return true;
    } catch (std::filesystem::filesystem_error const& error) {
        auto const& failed = error.path1().empty() ? path : error.path1();
        spdlog::error("user-management: Couldn't write user definitions to {}: {}", failed.string(), error.what());
        return false;
    } catch (std::exception const& error) {
        spdlog::error("user-management: Couldn't write user definitions to {}: {}", path.string(), error.what());
        return false;
    }
}

// The users as they are, taken on the service's thread (a pointer per
// user); converted and written on the writer's.
WriteBehind::Write UserAccountFiles::runtimeUsersWrite() {
    return
        [order = order, copy = ++copies, users = directory.records(), path = runtimeUsers,
         stamp = std::to_string(now().time_since_epoch().count())] { writeInOrder(*order, copy, users, path, stamp); };
}

// A deletion changes two files, and is done only once both hold it: they
// are written as one change, so that a failure or a kill at any step leaves
// both old or both new. Were the runtime file alone to drop the user, he
// would come back from the project's file at the next start, although the
// deletion was answered as done.
std::function<void()> UserAccountFiles::changeWrite(UserDirectory::Records users,
                                                    std::optional<std::string> deletedProjectUser) {
    runtimeUsersFile.hold();
    return [order = order, copy = ++copies, users = std::move(users), path = runtimeUsers,
            stamp = std::to_string(now().time_since_epoch().count()), projectUsers = projectUsers,
            deletedProjectUser = std::move(deletedProjectUser)] {
        std::optional<FileInChange> project;
        if (deletedProjectUser) {
            try {
                // The project's own file keeps its mode.
                if (auto change = projectFileWithout(projectUsers, *deletedProjectUser)) {
                    project = FileInChange{projectUsers, std::move(change->after)};
                }
            } catch (std::exception const& error) {
                spdlog::error("user-management: Couldn't write user definitions to {}: {}", projectUsers.string(),
                              error.what());
                throw std::runtime_error("the project's user file was not written");
            }
        }
        if (!writeInOrder(*order, copy, users, path, stamp, project))
            throw std::runtime_error("the user files were not written");
    };
}

// The deleted user's entry leaves the project's file; every other entry
// stays as the file has it. Nothing of the running users is copied in: the
// project's file is readable by everyone, and a password digest is the
// credential itself, so digests set at run time live in the runtime user
// file alone (whose users come back from there).
std::optional<UserAccountFiles::ProjectFileChange> UserAccountFiles::projectFileWithout(
    std::filesystem::path const& path, std::string const& deletedId) {
    std::error_code statusUnknown;
    auto const status = std::filesystem::status(path, statusUnknown);
    if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
    if (statusUnknown) throw std::filesystem::filesystem_error("cannot read", path, statusUnknown);
    if (!std::filesystem::is_regular_file(status)) throw std::runtime_error("it is no file");
    // Read as the host reads it at the start: within its bound, and refused
    // when nested deeper than the host takes (writing such a tree back would
    // recurse once per level).
    requireFileWithin(path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
    ProjectFileChange change;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) change.before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in || in.bad()) throw std::runtime_error("it cannot be read");
    }
    nlohmann::json project;
    try {
        project = parseJsonBody(change.before);
    } catch (nlohmann::json::parse_error const& error) {
        // Not the library's text: it quotes the bytes it read last, which
        // may be a password digest.
        throw std::runtime_error("no JSON from byte " + std::to_string(error.byte));
    }
    if (!project.is_object()) return std::nullopt;
    auto const users = project.find("Users");
    if (users == project.end() || !users->is_array()) return std::nullopt;
    auto const before = users->size();
    std::erase_if(users->get_ref<nlohmann::json::array_t&>(), [&deletedId](nlohmann::json const& user) {
        return user.is_object() && user.value("ID", nlohmann::json()) == deletedId;
    });
    if (users->size() == before) return std::nullopt;
    change.after = jsonTextWithin(project, path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
    return change;
}

}  // namespace OstrelIot::UserManagement
