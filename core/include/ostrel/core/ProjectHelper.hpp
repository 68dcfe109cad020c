#pragma once

#include "ostrel/core/IDirectoryHandling.hpp"
#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"

#include <memory>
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

    std::filesystem::path projectConfigurationFilePath() const;

private:
    std::vector<std::string> readProjectList() const;
    bool staysInsideProjectsFolder(std::string const& name) const;

    std::unique_ptr<IFileHandling> fileHandling;
    std::unique_ptr<IDirectoryHandling> directoryHandling;
    std::unique_ptr<IDirectoryHelper> directoryHelper;
};

}  // namespace OstrelIot
