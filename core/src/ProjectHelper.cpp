#include "ostrel/core/ProjectHelper.hpp"

#include "ostrel/core/SafeName.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace OstrelIot {

namespace fs = std::filesystem;

namespace {

std::string const DEFAULT_PROJECT = "default";

void requireProjectName(std::string const& name) {
    if (!isSafePathComponent(name)) throw std::invalid_argument(fmt::format("Not a valid project name: {}", name));
}

}  // namespace

fs::path const ProjectHelper::PROJECT_INFO_FILE_PATH = fs::path("RorEdur") / "config.js";

ProjectHelper::ProjectHelper(std::unique_ptr<IFileHandling> fileHandling,
                             std::unique_ptr<IDirectoryHandling> directoryHandling,
                             std::unique_ptr<IDirectoryHelper> directoryHelper)
    : fileHandling_(std::move(fileHandling)),
      directoryHandling_(std::move(directoryHandling)),
      directoryHelper_(std::move(directoryHelper)) {}

fs::path ProjectHelper::projectConfigurationFilePath() const {
    return directoryHelper_->getFolderLocation(OstrelIotDirectory::Projects) / "projects.json";
}

// A missing, unreadable or malformed list counts as empty. Names that are not
// a single folder name (an edited or old file) are passed over, so that no
// path is ever formed outside the projects folder.
std::vector<std::string> ProjectHelper::readProjectList() const {
    auto const file = projectConfigurationFilePath();
    if (!fileHandling_->exists(file)) return {};
    nlohmann::json list;
    try {
        list = fileHandling_->readJson(file);
    } catch (std::exception const&) {
        return {};
    }
    if (!list.is_array()) return {};
    std::vector<std::string> names;
    for (auto const& entry : list) {
        auto name = entry.get<std::string>();
        if (isSafePathComponent(name)) names.push_back(std::move(name));
    }
    return names;
}

std::string ProjectHelper::getCurrentProjectName() const {
    auto const names = readProjectList();
    return names.empty() ? DEFAULT_PROJECT : names.front();
}

fs::path ProjectHelper::getCurrentProjectDirectory() const {
    return directoryHelper_->getFolderLocation(OstrelIotDirectory::Projects) / getCurrentProjectName();
}

void ProjectHelper::setCurrentProject(std::string const& name) const {
    auto const selected = name.empty() ? DEFAULT_PROJECT : name;
    requireProjectName(selected);
    auto const previous = readProjectList();

    nlohmann::json list = nlohmann::json::array({selected});
    for (auto const& entry : previous) {
        if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
    }
    directoryHandling_->createDir(directoryHelper_->getFolderLocation(OstrelIotDirectory::Projects));
    fileHandling_->writeJson(list, projectConfigurationFilePath());
}

std::string ProjectHelper::getCurrentProjectVersion() const {
    try {
        static std::regex const buildVersion(R"(buildVersion: '(\d+\.\d+\.\d+))");
        auto const text = fileHandling_->readString(getCurrentProjectDirectory() / PROJECT_INFO_FILE_PATH);
        std::smatch match;
        if (std::regex_search(text, match, buildVersion) && match[1].matched) return match[1].str();
    } catch (std::exception const&) {
    }
    return {};
}

std::unordered_set<std::string> ProjectHelper::getAllProjectNames() const {
    std::unordered_set<std::string> names{DEFAULT_PROJECT};
    auto const projects = directoryHelper_->getFolderLocation(OstrelIotDirectory::Projects);
    if (!directoryHandling_->existDir(projects)) return names;
    for (auto const& folder : directoryHandling_->getDirs(projects)) {
        if (directoryHandling_->existDir(folder / "RorEdur")) names.insert(folder.filename().string());
    }
    return names;
}

void ProjectHelper::deleteProject(std::string const& name) const {
    requireProjectName(name);
    directoryHandling_->deleteDir(directoryHelper_->getFolderLocation(OstrelIotDirectory::Projects) / name, true);
    directoryHandling_->deleteDir(directoryHelper_->getFolderLocation(OstrelIotDirectory::Databases) / name, true);
}

}  // namespace OstrelIot
