#include "ostrel/core/ProjectHelper.hpp"

#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/KillPoint.hpp"
#include "ostrel/core/SafeName.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace OstrelIot {

namespace fs = std::filesystem;

namespace {

std::string const DEFAULT_PROJECT = "default";

void requireProjectName(std::string const& name) {
    if (!isProjectName(name)) throw std::invalid_argument(fmt::format("Not a valid project name: {}", name));
}

[[noreturn]] void throwLeadsOutside(std::string const& name) {
    throw std::invalid_argument(fmt::format("The folder of project {} leads outside the projects folder", name));
}

// The end of "<digits>.<digits>.<digits>" starting at the position, or npos.
std::size_t versionEnd(std::string_view text, std::size_t position) {
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (position == text.size() || text[position] != '.') return std::string_view::npos;
            ++position;
        }
        auto const digits = position;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') ++position;
        if (position == digits) return std::string_view::npos;
    }
    return position;
}

// The version of the first "buildVersion: '<digits>.<digits>.<digits>" in a
// project's config.js, scanned by hand: the file comes with an uploaded
// project, and a regular expression would recurse once per digit.
std::string findBuildVersion(std::string_view text) {
    constexpr std::string_view prefix = "buildVersion: '";
    for (auto at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
        auto const start = at + prefix.size();
        if (auto const end = versionEnd(text, start); end != std::string_view::npos) {
            return std::string(text.substr(start, end - start));
        }
    }
    return {};
}

}  // namespace

fs::path const ProjectHelper::PROJECT_INFO_FILE_PATH = fs::path("RorEdur") / "config.js";

ProjectHelper::ProjectHelper(std::unique_ptr<IFileHandling> fileHandling,
                             std::unique_ptr<IDirectoryHandling> directoryHandling,
                             std::unique_ptr<IDirectoryHelper> directoryHelper)
    : fileHandling(std::move(fileHandling)),
      directoryHandling(std::move(directoryHandling)),
      directoryHelper(std::move(directoryHelper)) {}

fs::path ProjectHelper::projectConfigurationFilePath() const {
    return directoryHelper->getFolderLocation(OstrelIotDirectory::Projects) / PROJECT_LIST_FILE_NAME;
}

// A missing, unreadable or malformed list counts as empty. Entries that are
// not texts, and names that cannot be a project's (an edited or old file),
// are passed over, so that a damaged list neither stops the start nor forms
// a path outside the projects folder or onto a file of the folder's own.
std::vector<std::string> ProjectHelper::readProjectList() const {
    auto const file = projectConfigurationFilePath();
    if (!fileHandling->exists(file)) return {};
    nlohmann::json list;
    try {
        list = readJsonWithin(*fileHandling, file, ProjectFileBounds::MAX_SETTINGS_FILE_BYTES);
    } catch (std::length_error const& refused) {
        spdlog::error("system: The project list is not read: {}", refused.what());
        return {};
    } catch (std::exception const&) {
        return {};
    }
    if (!list.is_array()) return {};
    std::vector<std::string> names;
    for (auto const& entry : list) {
        if (!entry.is_string()) continue;
        auto name = entry.get<std::string>();
        if (isProjectName(name)) names.push_back(std::move(name));
    }
    return names;
}

// Everything of a project is written below its folder (runtime definitions,
// service files), so a link that takes the folder elsewhere would have us
// write there. A link that stays inside the projects folder is fine; one that
// leads nowhere is no folder of ours either.
bool ProjectHelper::staysInsideProjectsFolder(std::string const& name) const {
    auto const projects = directoryHelper->getFolderLocation(OstrelIotDirectory::Projects);
    auto const folder = projects / name;
    std::error_code error;
    if (!fs::is_symlink(folder, error)) return true;
    auto const target = fs::canonical(folder, error);
    if (error) return false;
    auto const base = fs::canonical(projects, error);
    if (error) return false;
    auto const [baseEnd, targetAt] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    return baseEnd == base.end() && targetAt != target.end();
}

std::string ProjectHelper::getCurrentProjectName() const {
    for (auto const& name : readProjectList()) {
        if (staysInsideProjectsFolder(name)) return name;
        spdlog::warn("system: Passed over project {}: its folder is a link that leads outside the projects folder",
                     name);
    }
    return DEFAULT_PROJECT;
}

fs::path ProjectHelper::getCurrentProjectDirectory() const {
    auto const name = getCurrentProjectName();
    // Only "default", taken when no listed project is usable, is unchecked so far.
    if (name == DEFAULT_PROJECT && !staysInsideProjectsFolder(name)) throwLeadsOutside(name);
    return directoryHelper->getFolderLocation(OstrelIotDirectory::Projects) / name;
}

void ProjectHelper::setCurrentProject(std::string const& name) const {
    auto const selected = name.empty() ? DEFAULT_PROJECT : name;
    requireProjectName(selected);
    if (!staysInsideProjectsFolder(selected)) throwLeadsOutside(selected);
    auto const previous = readProjectList();

    nlohmann::json list = nlohmann::json::array({selected});
    // The oldest names go first when the list would pass what its reader
    // takes: a list that is refused would start "default" instead of the
    // project just chosen. A name costs its text as written, its comma and
    // line feed and the writer's indent.
    auto const entryBytes = [](std::string const& name) { return nlohmann::json(name).dump().size() + 6; };
    std::uintmax_t bytes = 4 + entryBytes(selected);
    std::unordered_set<std::string> listed{selected};
    for (auto const& entry : previous) {
        bytes += entryBytes(entry);
        if (bytes > ProjectFileBounds::MAX_SETTINGS_FILE_BYTES) break;
        if (listed.insert(entry).second) list.push_back(entry);
    }
    directoryHandling->createDir(directoryHelper->getFolderLocation(OstrelIotDirectory::Projects));
    fileHandling->writeJson(list, projectConfigurationFilePath());
}

std::string ProjectHelper::getCurrentProjectVersion() const {
    try {
        return findBuildVersion(readStringWithin(*fileHandling, getCurrentProjectDirectory() / PROJECT_INFO_FILE_PATH,
                                                 ProjectFileBounds::MAX_PICTURE_LIST_BYTES));
    } catch (std::length_error const& refused) {
        spdlog::error("system: The project's version is not read: {}", refused.what());
    } catch (std::exception const&) {
    }
    return {};
}

std::unordered_set<std::string> ProjectHelper::getAllProjectNames() const {
    std::unordered_set<std::string> names{DEFAULT_PROJECT};
    auto const projects = directoryHelper->getFolderLocation(OstrelIotDirectory::Projects);
    if (!directoryHandling->existDir(projects)) return names;
    for (auto const& folder : directoryHandling->getDirs(projects)) {
        auto name = folder.filename().string();
        if (isProjectName(name) && directoryHandling->existDir(folder / "RorEdur") && staysInsideProjectsFolder(name)) {
            names.insert(std::move(name));
        }
    }
    return names;
}

namespace {

constexpr std::string_view DETACHED_SUFFIX = ".deleted";

fs::path detachedName(std::string const& name) {
    static std::atomic<unsigned long> counter{0};
    return fmt::format(".{}.{}-{}{}", name, ::getpid(), counter++, DETACHED_SUFFIX);
}

// The project name inside a detached folder's name, or nothing.
std::optional<std::string> detachedProjectOf(std::string_view name) {
    if (!isDetachedProjectFolderName(name)) return std::nullopt;
    name.remove_prefix(1);
    name.remove_suffix(DETACHED_SUFFIX.size());
    name = name.substr(0, name.rfind('.'));
    return std::string(name);
}

bool somethingAt(fs::path const& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

}  // namespace

bool isDetachedProjectFolderName(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(DETACHED_SUFFIX)) return false;
    name.remove_suffix(DETACHED_SUFFIX.size());
    auto const digits = [&name] {
        auto const size = name.size();
        while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
        return name.size() < size;
    };
    if (!digits() || !name.ends_with('-')) return false;
    name.remove_suffix(1);
    if (!digits() || !name.ends_with('.')) return false;
    name.remove_suffix(1);
    return name.size() >= 2;
}

// Entry by entry, the deepest first, so that a stop is heard between any
// two: a project of 20,000 files must not keep the process past the stop
// time-out its supervisor gives it.
bool removeDetachedFolder(fs::path const& folder, std::atomic<bool> const& stop) {
    if (!somethingAt(folder)) return true;
    if (fs::is_symlink(folder) || !fs::is_directory(folder)) {
        fs::remove(folder);
        return true;
    }
    std::vector<fs::path> entries;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) entries.push_back(entry.path());
    bool first = true;
    for (auto const& entry : std::views::reverse(entries)) {
        if (stop.load(std::memory_order_relaxed)) return false;
        fs::remove(entry);
        if (std::exchange(first, false)) killPoint("project-delete:removal-begun");
    }
    fs::remove(folder);
    return true;
}

// The project folder's rename is the step that deletes: before it the
// project is whole, after it the project is gone, whatever else a kill cuts
// short (the start finishes it). The database folder follows it, then the
// list; a failure on the way puts back what was renamed, so that a project
// that is reported as not deleted is whole.
std::vector<fs::path> ProjectHelper::detachProject(std::string const& name) const {
    requireProjectName(name);
    std::vector<std::pair<fs::path, fs::path>> renamed;
    auto putBack = [&renamed] {
        for (auto const& [from, to] : std::views::reverse(renamed)) {
            std::error_code error;
            fs::rename(to, from, error);
            if (!error) syncFolder(from.parent_path());
        }
    };
    try {
        struct Folder {
            fs::path path;
            std::string_view step;
        };
        std::vector<Folder> folders;
        for (auto const& [where, step] :
             {std::pair{OstrelIotDirectory::Projects, std::string_view("project-delete:project-folder-renamed")},
              std::pair{OstrelIotDirectory::Databases, std::string_view("project-delete:database-folder-renamed")}}) {
            auto const folder = directoryHelper->getFolderLocation(where) / name;
            if (!somethingAt(folder)) continue;
            if (!fs::is_symlink(folder) && !fs::is_directory(folder)) {
                throw std::runtime_error("path is not a directory");
            }
            folders.push_back({folder, step});
        }
        for (auto const& folder : folders) {
            auto const detached = folder.path.parent_path() / detachedName(name);
            fs::rename(folder.path, detached);
            renamed.emplace_back(folder.path, detached);
            syncFolder(folder.path.parent_path());
            killPoint(folder.step);
        }
        auto list = readProjectList();
        if (auto const listed = std::find(list.begin(), list.end(), name); listed != list.end()) {
            list.erase(listed);
            fileHandling->writeJson(list, projectConfigurationFilePath());
            killPoint("project-delete:list-written");
        }
    } catch (...) {
        putBack();
        throw;
    }
    std::vector<fs::path> detached;
    for (auto const& [from, to] : renamed) detached.push_back(to);
    return detached;
}

void ProjectHelper::deleteProject(std::string const& name) const {
    std::atomic<bool> const never{false};
    for (auto const& folder : detachProject(name)) {
        removeDetachedFolder(folder, never);
        syncFolder(folder.parent_path());
    }
}

std::size_t ProjectHelper::removeLeftoversOfDeletions() const {
    std::size_t removed = 0;
    std::atomic<bool> const never{false};
    auto const removeOne = [&removed, &never](fs::path const& folder) {
        try {
            removeDetachedFolder(folder, never);
            syncFolder(folder.parent_path());
            ++removed;
        } catch (std::exception const& error) {
            spdlog::error("system: Couldn't remove {} that a deletion left: {}", folder.string(), error.what());
        }
    };
    try {
        auto const projects = directoryHelper->getFolderLocation(OstrelIotDirectory::Projects);
        auto const databases = directoryHelper->getFolderLocation(OstrelIotDirectory::Databases);
        for (auto const& [where, isProjects] : {std::pair{projects, true}, std::pair{databases, false}}) {
            if (!fs::is_directory(where)) continue;
            std::vector<fs::path> found;
            for (auto const& entry : fs::directory_iterator(where)) {
                if (isDetachedProjectFolderName(entry.path().filename().string())) found.push_back(entry.path());
            }
            for (auto const& folder : found) {
                // A project folder renamed means the project was deleted: its
                // database folder goes too, unless it was renamed already,
                // or the project is there again (uploaded since).
                if (auto const project = detachedProjectOf(folder.filename().string()); project && isProjects) {
                    auto const databaseFolder = databases / *project;
                    if (!somethingAt(projects / *project) && fs::is_directory(databaseFolder)) {
                        auto const detached = databases / detachedName(*project);
                        fs::rename(databaseFolder, detached);
                        syncFolder(databases);
                        removeOne(detached);
                    }
                }
                removeOne(folder);
            }
        }
    } catch (std::exception const& error) {
        spdlog::error("system: Couldn't look for what deletions left: {}", error.what());
    }
    if (removed > 0) spdlog::info("system: Removed {} folder(s) of project deletions that a stop cut short", removed);
    return removed;
}

}  // namespace OstrelIot
