#pragma once

#include <functional>
#include <optional>
#include <string>

namespace OstrelIot {

// Switches to another project (the empty name unloads the current one) or
// deletes one. The host does the work later on its own thread.
class IProjectUpdatedHandler {
public:
    // Called once, on the host's thread: without a text once the change is
    // on disk (the project list written and synced, the folder gone), with
    // the reason when nothing was changed. The services restart after it.
    using Done = std::function<void(std::optional<std::string> const& failure)>;

    virtual ~IProjectUpdatedHandler() = default;
    virtual void onNewProject(std::string const& projectName, Done done) = 0;
    virtual void onDeleteProject(std::string const& projectName, Done done) = 0;
};

}  // namespace OstrelIot
