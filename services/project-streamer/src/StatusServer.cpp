#include "StatusServer.hpp"

#include "ostrel/core/Base64Hasher.hpp"
#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/ConstantTime.hpp"
#include "ostrel/core/GlobalConfigurationFile.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/OstrelIotDirectory.hpp"
#include "ostrel/web/LoginCookie.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace OstrelIot::ProjectStreamer {

namespace {

// A password check needs a small JSON object; nothing larger is read.
constexpr std::size_t PASSWORD_BODY_LIMIT = 64 * 1024;

// The engineering tool is the API's client: no browser, so it sends no
// Origin and its body's type is its own. Pages of other sites are still
// refused (a guess from one of them would shut the operator's own address
// out of the password checks), and so are hosts that are not the device.
Web::ServerSettings statusServerSettings(std::vector<std::string> allowedHostNames,
                                        std::shared_ptr<ClientBudgets> clientBudgets) {
    return Web::ServerSettings{.logName = "project-streamer",
                               .bodyLimit = PASSWORD_BODY_LIMIT,
                               .bodyBudget = 16 * PASSWORD_BODY_LIMIT,
                               .clientBudgets = std::move(clientBudgets),
                               .maxConnections = 64,
                               .maxConnectionsPerAddress = 32,
                               .allowedHostNames = std::move(allowedHostNames),
                               .jsonWithoutOrigin = false};
}

}  // namespace

StatusServer::StatusServer(std::shared_ptr<ServiceAsioHandler> loop, std::unique_ptr<IDirectoryHelper> directoryHelper,
                           std::unique_ptr<IFileHandling> fileHandling, StatusServerPort port,
                           std::shared_ptr<LoginThrottle> throttle, boost::asio::ip::address const& address,
                           std::shared_ptr<ClientBudgets> clientBudgets)
    : loop(std::move(loop)),
      directoryHelper(std::move(directoryHelper)),
      fileHandling(std::move(fileHandling)),
      throttle(std::move(throttle)),
      server(*this->loop->ioContext,
             statusServerSettings(readAllowedHostNames(*this->directoryHelper, *this->fileHandling),
                                  std::move(clientBudgets))) {
    // GET, POST, PUT and DELETE without a route answer 404 by the web layer's default.
    auto& routes = server.routes();
    routes.add("^/api/heartbeat/?$", "GET", [](Web::Request const&, Web::Response& response) { response.answer(200); });
    routes.add("^/api/projectStates/?$", "GET",
               [this](Web::Request const&, Web::Response& response) { onGetProjectState(response); });
    routes.add("^/api/authenticate/?$", "POST",
               [this](Web::Request const& request, Web::Response& response) { onAuthenticate(request, response); });
    // The unspecified address keeps the API on every address, IPv6 too.
    auto const bound = server.start(port.value, address.is_unspecified() ? std::string() : address.to_string());
    spdlog::info("project-streamer: Started status server on port {}", bound);
}

StatusServer::~StatusServer() { server.stop(); }

void StatusServer::onGetProjectState(Web::Response& response) const {
    response.answer(200, nlohmann::json{{"projectState", static_cast<int>(currentState)}}.dump());
}

// The digest is read from the global configuration at every request: the
// system-state server writes a changed password there, and it holds here
// with the next request. A client that is shut out gets 429 before its body
// is looked at, so guessing gains nothing during the wait.
void StatusServer::onAuthenticate(Web::Request const& request, Web::Response& response) const {
    // Admitted, the check counts as failed until its success clears it.
    // A browser that logged in to the system-state page shows its token here
    // too (cookies do not tell ports apart).
    auto const token = Web::cookieValue(request.headers, Web::SYSTEM_LOGIN_COOKIE);
    if (auto const wait = throttle->admit(request.remoteAddress, {}, token); wait.count() > 0) {
        response.answer(429);
        response.headers.add("Retry-After", std::to_string(LoginThrottle::retryAfterSeconds(wait)));
        return;
    }
    std::string password;
    try {
        auto const body = parseJsonBody(request.body);
        password = body.at("password").get<std::string>();
    } catch (std::exception const&) {
        throttle->notChecked(request.remoteAddress, {}, token);
        response.answer(400);
        return;
    }
    std::string storedDigest;
    try {
        // The system-state server's reader, with its defaults: a file without
        // "passwordHash" holds the factory password here as there.
        auto const configuration = readGlobalConfiguration(*directoryHelper, *fileHandling);
        storedDigest = ConfigurationHelper::readStringDefault(configuration, "passwordHash", "");
    } catch (std::exception const& error) {
        spdlog::error("project-streamer: Couldn't read the system password digest: {}", error.what());
        throttle->notChecked(request.remoteAddress, {}, token);
        response.answer(500);
        return;
    }
    if (equalInConstantTime(Base64Hasher::saltAndHashPassword(password), storedDigest)) {
        auto const renewed = throttle->succeeded(request.remoteAddress, {}, token);
        response.answer(200);
        if (!renewed.empty()) {
            response.headers.add("Set-Cookie", Web::loginCookie(request, Web::SYSTEM_LOGIN_COOKIE, renewed,
                                                                throttle->deviceTokenLifetime()));
        }
        return;
    }
    if (auto const shutOut = throttle->shutOutFor(request.remoteAddress); shutOut.count() > 0) {
        if (auto const note = throttle->admitLine("too many wrong passwords at the streamer")) {
            spdlog::warn("project-streamer: Too many wrong passwords from {}; its next password check waits {} s{}",
                         request.remoteAddress, LoginThrottle::retryAfterSeconds(shutOut), *note);
        }
    }
    response.answer(401);
}

}  // namespace OstrelIot::ProjectStreamer
