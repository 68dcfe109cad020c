#include "ostrel/system-state/TessalSessionsHandling.hpp"

#include "ostrel/system-state/RequestBody.hpp"

#include "ostrel/core/NumberFit.hpp"

#include <cstdint>
#include <limits>

namespace OstrelIot::SystemService {

namespace {

nlohmann::json endpoint(std::uint16_t port) {
    if (port == 0) return {{"enable", false}};
    return {{"enable", true}, {"port", port}};
}

}  // namespace

TessalSessionsHandling::TessalSessionsHandling(std::shared_ptr<IBroker> broker, JWTAuthenticator jwtAuthenticator)
    : broker(std::move(broker)), jwtAuthenticator(std::move(jwtAuthenticator)) {}

void TessalSessionsHandling::registerHandlers(Web::Router& router) {
    auto const& check = jwtAuthenticator;
    check.addCheckedHandler(router, "^/api/sessions/?$", "GET", [this](auto const&) { return onSessions(); });
    check.addCheckedHandler(
        router, "^/api/closeSession/?$", "POST",
        [this](Web::Request const& request, Answer answer) { onCloseSessions(request.body, std::move(answer)); });
    check.addCheckedHandler(router, "^/api/services/?$", "GET", [this](auto const&) { return onServices(); });
    check.addCheckedHandler(router, "^/api/rorEdurConfig/?$", "GET", [this](Web::Request const& request) {
        return onRorEdurConfig(request.headers.find("Host"));
    });
}

Reply TessalSessionsHandling::onSessions() {
    auto sessions = nlohmann::json::array();
    for (auto const& session : broker->getTessalWebserverService()->getCurrentSessionInformation()) {
        sessions.push_back({{"ip", session.ip}, {"sessionId", session.sessionId}});
    }
    return Reply::json(sessions);
}

void TessalSessionsHandling::onCloseSessions(std::string const& body, Answer answer) {
    auto const request = parseJsonObject(body);
    if (!request) return answer(Reply::empty(400));
    auto const id = request->find("sessionId");
    // A negative, fractional or too large number names no session; taken
    // as it is it would wrap round to the id of another one.
    if (id == request->end() || !id->is_number_integer()) return answer(Reply::empty(400));
    auto const session = narrowNumber<std::uint32_t>(*id);
    if (!session.exact()) return answer(Reply::empty(400));
    // The answer leaves once the operator server's thread has closed the
    // session; this loop serves other requests meanwhile.
    broker->getTessalWebserverService()->removeSession(session.held, [answer](bool removed) {
        answer(removed ? Reply::empty(200)
                       : Reply{503,
                               "The operator web server is not running: no session was closed",
                               "text/plain; charset=utf-8",
                               {}});
    });
}

Reply TessalSessionsHandling::onServices() {
    auto services = nlohmann::json::array();
    for (auto const& reference : broker->getServiceManagementService()->getAllServices()) {
        auto const service = reference.lock();
        if (!service) continue;
        // "failed": its last start could not run it (it says why), and the
        // next switch or start tries again; "paused": not started.
        auto const running = service->started();
        auto const failure = running ? std::string() : service->startFailure();
        // "name" is the display name the engineering tool knows; "service"
        // the name the log's lines start with, which the management page
        // shows, so that it and the log name a service alike.
        nlohmann::json entry{{"module", service->moduleName()},
                             {"name", service->serviceDisplayName()},
                             {"service", service->serviceName()},
                             {"state", running           ? "running"
                                       : failure.empty() ? "paused"
                                                         : "failed"}};
        if (!failure.empty()) entry["error"] = failure;
        services.push_back(std::move(entry));
    }
    return Reply::json(services);
}

Reply TessalSessionsHandling::onRorEdurConfig(std::string const* host) {
    // The browser's own name for this device, so that its links to the
    // visualisation reach the same address.
    if (host == nullptr || host->empty()) return Reply::empty(400);
    auto webserver = broker->getTessalWebserverService();
    return Reply::json({{"hostname", host->substr(0, host->find(':'))},
                        {"http", endpoint(webserver->getHttpPort())},
                        {"https", endpoint(webserver->getHttpsPort())}});
}

}  // namespace OstrelIot::SystemService
