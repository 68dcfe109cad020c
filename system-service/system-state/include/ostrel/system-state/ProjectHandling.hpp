#pragma once

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/system-state/JWTAuthenticator.hpp"
#include "ostrel/system-state/Reply.hpp"

#include <memory>
#include <optional>
#include <string>

namespace OstrelIot::SystemService {

// The current project's state, the installed projects, and switching,
// unloading and deleting them. The host does the switch and the deletion on
// the "system" loop; the answer waits for it and for the services' start on
// the new project: a 200 says the project list and the folders are on disk
// as asked and every service started, a 503 that the change is on disk but
// services did not start ({"error": text, "servicesNotStarted": [{"name",
// "error"}]}; they are started again at the next switch or start); a 404
// (the project is not installed, or no longer when the change took its
// turn), a 409 (the running project that only itself would replace while it
// is deleted) or a 500 (it failed), each with {"error": reason}, that
// nothing was changed.
class ProjectHandling {
public:
    ProjectHandling(std::shared_ptr<IBroker> broker, JWTAuthenticator jwtAuthenticator,
                    std::unique_ptr<IProjectHelper> projectHelper);

    void registerHandlers(Web::Router& router);

    Reply onProject();
    Reply onProjects();
    void onSwitchProject(std::string const& body, Answer answer);
    void onDeleteProject(std::string const& body, Answer answer);
    void onUnloadProject(Answer answer);

    // 2 when the project's version is newer than the runtime's (its last
    // part left out), 1 when older, 0 when equal or when either cannot be read.
    static int compareVersions(std::string const& runtimeVersion, std::string const& projectVersion);

    IProjectHelper& getProjectHelper() { return *projectHelper; }
    JWTAuthenticator& getJwtAuthenticator() { return jwtAuthenticator; }

private:
    // The body's "name" when it names an installed project.
    std::optional<std::string> installedProject(std::string const& body) const;
    static IProjectUpdatedHandler::Done answerWhenDone(Answer answer);

    std::shared_ptr<IBroker> broker;
    JWTAuthenticator jwtAuthenticator;
    std::unique_ptr<IProjectHelper> projectHelper;
};

}  // namespace OstrelIot::SystemService
