#include "ostrel/system-state/ProjectHandling.hpp"

#include "ostrel/core/SafeName.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/VersionInfo.hpp"
#include "ostrel/system-state/RequestBody.hpp"
#include "ostrel/system-state/SemanticVersion.hpp"

#include <algorithm>

namespace OstrelIot::SystemService {

namespace {

// The administrator sees how many values the project brings: an array tag
// counts with each of its elements. The five default variables every project
// holds are left out.
std::size_t countTagElements(std::vector<TagDefinition> const& definitions) {
    std::size_t count = 0;
    for (auto const& definition : definitions) {
        if (!TagHelper::DEFAULT_VARIABLES.contains(definition.name)) {
            count += std::max<std::size_t>(definition.arraySize, 1);
        }
    }
    return count;
}

}  // namespace

ProjectHandling::ProjectHandling(std::shared_ptr<IBroker> broker, JWTAuthenticator jwtAuthenticator,
                                 std::unique_ptr<IProjectHelper> projectHelper)
    : broker(std::move(broker)),
      jwtAuthenticator(std::move(jwtAuthenticator)),
      projectHelper(std::move(projectHelper)) {}

void ProjectHandling::registerHandlers(Web::Router& router) {
    auto const& check = jwtAuthenticator;
    check.addCheckedHandler(router, "^/api/project/?$", "GET", [this](auto const&) { return onProject(); });
    check.addCheckedHandler(router, "^/api/projects/?$", "GET", [this](auto const&) { return onProjects(); });
    check.addCheckedHandler(
        router, "^/api/switchProject/?$", "POST",
        [this](Web::Request const& request, Answer answer) { onSwitchProject(request.body, std::move(answer)); });
    check.addCheckedHandler(router, "^/api/project/getdata/?$", "POST", [this](auto const&) { return onProject(); });
    check.addCheckedHandler(
        router, "^/api/project/delete/?$", "POST",
        [this](Web::Request const& request, Answer answer) { onDeleteProject(request.body, std::move(answer)); });
    check.addCheckedHandler(router, "^/api/project/unload/?$", "POST",
                            [this](Web::Request const&, Answer answer) { onUnloadProject(std::move(answer)); });
}

int ProjectHandling::compareVersions(std::string const& runtimeVersion, std::string const& projectVersion) {
    auto const runtime = SemanticVersion::parse(runtimeVersion.substr(0, runtimeVersion.rfind('.')));
    auto const project = SemanticVersion::parse(projectVersion);
    if (!runtime || !project) return 0;
    if (*project > *runtime) return 2;
    if (*project < *runtime) return 1;
    return 0;
}

Reply ProjectHandling::onProject() {
    auto const definitions = broker->getTagDefinitionService()->getTagDefinitions();
    auto const name = projectHelper->getCurrentProjectName();
    auto const version = projectHelper->getCurrentProjectVersion();
    std::string const runtimeVersion = VersionInfo::VERSION;
    return Reply::json({
        {"drivers", TagHelper::getDriverCountByTagDefinitions(definitions)},
        {"minProjectVersion", runtimeVersion},
        {"minRuntimeVersion", version},
        {"name", name},
        {"projectVersion", version},
        {"runtimeVersion", runtimeVersion},
        {"state", compareVersions(runtimeVersion, version)},
        {"tags", countTagElements(definitions)},
    });
}

Reply ProjectHandling::onProjects() {
    auto names = nlohmann::json::array();
    for (auto const& name : projectHelper->getAllProjectNames()) names.push_back(name);
    return Reply::json(names);
}

// Names come from the request and end up in folder paths: only a single
// folder name of an installed project gets as far as the host.
std::optional<std::string> ProjectHandling::installedProject(std::string const& body) const {
    auto const request = parseJsonObject(body);
    auto name = request ? textMember(*request, "name") : std::nullopt;
    if (!name || !isSafePathComponent(*name) || !projectHelper->getAllProjectNames().contains(*name))
        return std::nullopt;
    return name;
}

void ProjectHandling::onSwitchProject(std::string const& body, Answer answer) {
    auto const name = installedProject(body);
    if (!name) return answer(Reply::empty(400));
    broker->getProjectUpdatedHandler()->onNewProject(*name, answerWhenDone(std::move(answer)));
}

void ProjectHandling::onDeleteProject(std::string const& body, Answer answer) {
    auto const name = installedProject(body);
    if (!name) return answer(Reply::empty(400));
    broker->getProjectUpdatedHandler()->onDeleteProject(*name, answerWhenDone(std::move(answer)));
}

void ProjectHandling::onUnloadProject(Answer answer) {
    broker->getProjectUpdatedHandler()->onNewProject("", answerWhenDone(std::move(answer)));
}

// The host runs the change on the "system" loop, which also serves this
// server: the answer is given from there once the change is on disk, and
// the loop serves other requests while the change waits its turn.
IProjectUpdatedHandler::Done ProjectHandling::answerWhenDone(Answer answer) {
    return [answer = std::move(answer)](ProjectStepOutcome const& outcome) {
        if (outcome.refusal) {
            Reply refused = Reply::json({{"error", *outcome.refusal}});
            using Refused = ProjectStepOutcome::Refused;
            refused.status = outcome.refused == Refused::NotFound   ? 404
                             : outcome.refused == Refused::Conflict ? 409
                                                                    : 500;
            return answer(std::move(refused));
        }
        if (outcome.notStarted.empty()) return answer(Reply::empty(200));
        // Made, but not whole: the project runs without these services
        // (their values and alerts are not stored) until they start.
        auto services = nlohmann::json::array();
        for (auto const& service : outcome.notStarted) {
            services.push_back({{"name", service.name}, {"error", service.reason}});
        }
        Reply partial = Reply::json({{"error", "Services did not start: " + servicesNotStartedText(outcome.notStarted)},
                                     {"servicesNotStarted", std::move(services)}});
        partial.status = 503;
        answer(std::move(partial));
    };
}

}  // namespace OstrelIot::SystemService
