/*
 * Reads the runtime user file, lays its users over the project's, and writes JSON files back
 * within the bound that reading applies. How much of a runtime record counts depends on its
 * IsRuntimeUser mark. An unreadable file can be moved aside under a free name, so that a later
 * write does not replace it.
 */
#include "UserFiles.hpp"

#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/TessalWebUserDefinitionConverter.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <unordered_map>

namespace OstrelIot::UserManagement {

namespace fs = std::filesystem;

std::vector<UserDefinition> readRuntimeUserDefinitions(fs::path const& path) {
    if (!fs::exists(path)) return {};
    // Read as the project's user file is: within its bound and its nesting.
    requireFileWithin(path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
    std::ifstream in(path);
    auto const json = parseJsonStream(in);
    std::vector<UserDefinition> users;
    // A file holding null counts as no users. Of an object the values are read and the keys
    // ignored.
    if (json.is_null()) return users;
    if (!json.is_array() && !json.is_object()) throw std::runtime_error("runtime users are no list");
    for (auto const& element : json) users.push_back(TessalWebUserDefinitionConverter::fromJson(element));
    return users;
}

std::vector<UserDefinition> mergeUserDefinitions(std::vector<UserDefinition> const& projectUsers,
                                                 std::vector<UserDefinition> const& runtimeUsers) {
    // The project's order, then the users that only the runtime file has.
    std::vector<UserDefinition> merged;
    std::unordered_map<std::string, std::size_t> byId;
    for (auto const& user : projectUsers) {
        // The first of equal project IDs is kept. byId holds its place in merged, which stays
        // right because merged only grows.
        if (byId.emplace(user.ID, merged.size()).second) merged.push_back(user);
    }
    for (auto const& runtime : runtimeUsers) {
        auto found = byId.find(runtime.ID);
        // A record without the mark and without a project user has nothing to attach to, for
        // example when the project no longer has that user, and is dropped.
        if (!runtime.IsRuntimeUser && found == byId.end()) continue;
        if (found == byId.end()) {
            found = byId.emplace(runtime.ID, merged.size()).first;
            merged.emplace_back();
        }
        // Taken after emplace_back, which may move the elements.
        auto& user = merged[found->second];
        if (runtime.IsRuntimeUser) {
            user.ID = runtime.ID;
            user.Password = runtime.Password;
            user.Name = runtime.Name;
            user.FullName = runtime.FullName;
            user.Email = runtime.Email;
            user.TelNr = runtime.TelNr;
            user.CellNr = runtime.CellNr;
            user.DefLang = runtime.DefLang;
            user.Description = runtime.Description;
            user.NotificationType = runtime.NotificationType;
            user.PasswordAgeing = runtime.PasswordAgeing;
            user.AssignedGroups = runtime.AssignedGroups;
            user.IdentCode = runtime.IdentCode;
            user.IsRuntimeUser = runtime.IsRuntimeUser;
            user.ChangePasswordOnNextLogin = runtime.ChangePasswordOnNextLogin;
            user.IsDisabled = runtime.IsDisabled;
        }
        // These come from the runtime file in both cases: an unmarked record leaves the project's
        // name, password and groups alone but still brings its failure count and login times.
        user.FailedLoginCount = runtime.FailedLoginCount;
        user.PasswordHistory = runtime.PasswordHistory;
        user.LastPasswordChange = runtime.LastPasswordChange;
        user.LastLogin = runtime.LastLogin;
    }
    return merged;
}

// Within the bound of the project's files: a file the next start would refuse
// to read would lose every user and every change saved in it since.
void writePrivateJsonFile(nlohmann::json const& json, fs::path const& path) {
    // The text is made first, so if that raises, no folder or file has been touched.
    auto const change = privateJsonFileChange(json, path);
    if (path.has_parent_path()) createFoldersSynced(path.parent_path());
    writeFileAtomically(path, change.text, 0600);
}

FileInChange privateJsonFileChange(nlohmann::json const& json, fs::path const& path) {
    return {path, jsonTextWithin(json, path, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES), 0600};
}

fs::path keepUnreadableFile(fs::path const& path, std::string_view timeText) {
    auto kept = path;
    kept += ".unreadable-";
    kept += std::string(timeText);
    // A rename can replace a file already there, so a free name is sought: a second file with the
    // same time text gets "-1" at its end, a third "-2".
    for (int attempt = 1; fs::exists(kept); ++attempt) {
        kept = path;
        kept += ".unreadable-" + std::string(timeText) + "-" + std::to_string(attempt);
    }
    fs::rename(path, kept);
    return kept;
}

}  // namespace OstrelIot::UserManagement
