#pragma once

#include <string>

namespace OstrelIot {

// Switches to another project (the empty name unloads the current one) or
// deletes one. The host does the work later on its own thread.
class IProjectUpdatedHandler {
public:
    virtual ~IProjectUpdatedHandler() = default;
    virtual void onNewProject(std::string const& projectName) = 0;
    virtual void onDeleteProject(std::string const& projectName) = 0;
};

}  // namespace OstrelIot
