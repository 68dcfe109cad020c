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
// the "system" loop after the answer has gone; a 200 only says the request
// was accepted.
class ProjectHandling {
public:
    ProjectHandling(std::shared_ptr<IBroker> broker, JWTAuthenticator jwtAuthenticator,
                    std::unique_ptr<IProjectHelper> projectHelper);

    void registerHandlers(Web::Router& router);

    Reply onProject();
    Reply onProjects();
    Reply onSwitchProject(std::string const& body);
    Reply onDeleteProject(std::string const& body);
    Reply onUnloadProject();

    // 2 when the project's version is newer than the runtime's (its last
    // part left out), 1 when older, 0 when equal or when either cannot be read.
    static int compareVersions(std::string const& runtimeVersion, std::string const& projectVersion);

    IProjectHelper& getProjectHelper() { return *projectHelper; }
    JWTAuthenticator& getJwtAuthenticator() { return jwtAuthenticator; }

private:
    // The body's "name" when it names an installed project.
    std::optional<std::string> installedProject(std::string const& body) const;

    std::shared_ptr<IBroker> broker;
    JWTAuthenticator jwtAuthenticator;
    std::unique_ptr<IProjectHelper> projectHelper;
};

}  // namespace OstrelIot::SystemService
