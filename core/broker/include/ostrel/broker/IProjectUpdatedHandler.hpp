#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// A service the host could not start, and why.
struct ServiceNotStarted {
    std::string name;
    std::string reason;

    bool operator==(ServiceNotStarted const&) const = default;
};

// How a project switch or deletion ended.
struct ProjectStepOutcome {
    // Why a change was refused.
    enum class Refused {
        // It failed on the way (a folder or file that could not be written).
        Failed,
        // The project is not installed (any more).
        NotFound,
        // The change cannot be made in the state the project is in (the
        // running project that no other would replace while it is deleted).
        Conflict,
    };
    // Set when nothing was changed: the reason.
    std::optional<std::string> refusal;
    // The change is on disk, but these services did not start on it (a
    // database they could not open, say). They are started again at the
    // next switch or start.
    std::vector<ServiceNotStarted> notStarted;
    // What kind of refusal it is.
    Refused refused = Refused::Failed;
};

// "name (reason), name (reason)": the services that did not start, for a
// log line or an answer.
inline std::string servicesNotStartedText(std::vector<ServiceNotStarted> const& notStarted) {
    std::string text;
    for (auto const& service : notStarted) {
        if (!text.empty()) text += ", ";
        text += service.name + " (" + service.reason + ")";
    }
    return text;
}

// Switches to another project (the empty name unloads the current one) or
// deletes one. The host does the work later on its own thread.
class IProjectUpdatedHandler {
public:
    // Called once, on the host's thread: with a refusal when nothing was
    // changed, else once the change is on disk (the project list written
    // and synced; a deleted project's folders renamed out of reach, synced,
    // and removed after) and the services have been started on it, with
    // those that did not start.
    using Done = std::function<void(ProjectStepOutcome const& outcome)>;

    virtual ~IProjectUpdatedHandler() = default;
    virtual void onNewProject(std::string const& projectName, Done done) = 0;
    virtual void onDeleteProject(std::string const& projectName, Done done) = 0;
};

}  // namespace OstrelIot
