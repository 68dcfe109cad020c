#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace OstrelIot {

// The project store: which project is current, where it lives, which are
// installed; switching and deleting.
class IProjectHelper {
public:
    virtual ~IProjectHelper() = default;
    // Raises std::invalid_argument when no listed project is usable and the
    // folder of "default" leads outside the projects folder.
    virtual std::filesystem::path getCurrentProjectDirectory() const = 0;
    // The empty name selects "default". Raises std::invalid_argument for a
    // name that is not a single folder name, or whose folder is a link
    // leading outside the projects folder; nothing is written then.
    virtual void setCurrentProject(std::string const& name) const = 0;
    virtual std::string getCurrentProjectName() const = 0;
    // The build version from the project's "RorEdur/config.js", or empty.
    virtual std::string getCurrentProjectVersion() const = 0;
    virtual std::unordered_set<std::string> getAllProjectNames() const = 0;
    // Removes the project's folder and its databases. Raises
    // std::invalid_argument for a name that is not a single folder name.
    virtual void deleteProject(std::string const& name) const = 0;
    // The part of deleteProject that must be whole: the project's folders
    // leave the reach of the list of installed projects (each renamed, in
    // one step, to a name no project can have) and the project list drops
    // the name. Returns the renamed folders, which the caller removes
    // (removeDetachedFolder); those a stop leaves are removed at the next
    // start. A store that cannot detach removes everything at once.
    virtual std::vector<std::filesystem::path> detachProject(std::string const& name) const {
        deleteProject(name);
        return {};
    }
};

}  // namespace OstrelIot
