#pragma once

#include "ostrel/core/IDirectoryHandling.hpp"
#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

namespace OstrelIot {

// Keeps the selected projects, most recent first, in "projects.json" below
// the projects folder; the first is current, "default" when there is none.
// Holds no state: every call reads the files and folders again.
class ProjectHelper final : public IProjectHelper {
public:
    static std::filesystem::path const PROJECT_INFO_FILE_PATH;

    ProjectHelper(std::unique_ptr<IFileHandling> fileHandling, std::unique_ptr<IDirectoryHandling> directoryHandling,
                  std::unique_ptr<IDirectoryHelper> directoryHelper);

    std::filesystem::path getCurrentProjectDirectory() const override;
    void setCurrentProject(std::string const& name) const override;
    std::string getCurrentProjectName() const override;
    std::string getCurrentProjectVersion() const override;
    std::unordered_set<std::string> getAllProjectNames() const override;
    void deleteProject(std::string const& name) const override;
    // The project folder is renamed first: that one step is the deletion. A
    // kill after it leaves a folder that the next start removes
    // (removeLeftoversOfDeletions), together with the database folder of the
    // same name.
    std::vector<std::filesystem::path> detachProject(std::string const& name) const override;

    // At the start, before any service opens a project: removes what
    // deletions cut short by a stop or a crash left, found by the names the
    // store gives detached folders. Never raises; returns how many folders
    // were removed.
    std::size_t removeLeftoversOfDeletions() const;

    std::filesystem::path projectConfigurationFilePath() const;

private:
    std::vector<std::string> readProjectList() const;
    bool staysInsideProjectsFolder(std::string const& name) const;

    std::unique_ptr<IFileHandling> fileHandling;
    std::unique_ptr<IDirectoryHandling> directoryHandling;
    std::unique_ptr<IDirectoryHelper> directoryHelper;
};

// Whether the folder name is one detachProject gives
// (".<project>.<process id>-<counter>.deleted"); no project can have it.
bool isDetachedProjectFolderName(std::string_view name);

// Removes a folder detachProject left, entry by entry, until `stop` is set.
// True when it is gone; what a stop leaves is removed at the next start.
// Raises std::filesystem::filesystem_error when an entry cannot be removed.
bool removeDetachedFolder(std::filesystem::path const& folder, std::atomic<bool> const& stop);

}  // namespace OstrelIot
