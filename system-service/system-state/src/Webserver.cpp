#include "ostrel/system-state/Webserver.hpp"

#include "ostrel/system-state/Routes.hpp"
#include "ostrel/web/Percent.hpp"

#include <spdlog/spdlog.h>

#include <type_traits>

namespace OstrelIot::SystemService {

namespace {

template <class Transport>
constexpr char const* protocolName() {
    return std::is_same_v<Transport, Web::Tls> ? "https" : "http";
}

}  // namespace

template <class Transport>
Webserver<Transport>::Webserver(StaticFileHandling staticFiles, AuthenticationHandling authentication,
                                ProjectHandling projects, TessalSessionsHandling sessions,
                                SystemInfoHandling systemInformation, std::shared_ptr<WebserverPortStore> portStore,
                                std::shared_ptr<ServiceAsioHandler> eventLoop)
    : staticFiles(std::move(staticFiles)),
      authentication(std::move(authentication)),
      projects(std::move(projects)),
      sessions(std::move(sessions)),
      systemInformation(std::move(systemInformation)),
      portStore(std::move(portStore)),
      eventLoop(std::move(eventLoop)) {}

// The loop may be running a handler of this server's routes, which call the
// handlers held here: the server goes on the loop, after which no route of
// it runs, before the handlers go.
template <class Transport>
Webserver<Transport>::~Webserver() {
    dropServer();
}

template <class Transport>
void Webserver<Transport>::dropServer() {
    if (!server) return;
    // A loop that has stopped runs nothing and answers at once.
    eventLoop->callInContextReturn<bool>([this] {
        server.reset();
        return true;
    });
    server.reset();
}

template <class Transport>
std::atomic<std::uint16_t>& Webserver<Transport>::portField() const {
    return std::is_same_v<Transport, Web::Tls> ? portStore->httpsPort : portStore->httpPort;
}

template <class Transport>
std::uint16_t Webserver<Transport>::getPort() const {
    return portField();
}

template <class Transport>
void Webserver<Transport>::start(unsigned short port, std::string const& certificateFile, std::string const& keyFile,
                                 Web::ServerSettings const& limits) {
    if (!createHttpServer(certificateFile, keyFile, limits)) return;
    setDefaultResponses();
    auto& routes = server->routes();
    authentication.registerHandlers(routes);
    projects.registerHandlers(routes);
    sessions.registerHandlers(routes);
    systemInformation.registerHandlers(routes);
    startServers(port);
}

template <class Transport>
bool Webserver<Transport>::createHttpServer(std::string const& certificateFile, std::string const& keyFile,
                                            Web::ServerSettings settings) {
    dropServer();
    try {
        settings.logName = "system";
        server = std::make_unique<Web::Server<Transport>>(*eventLoop->ioContext, settings,
                                                          Web::TlsFiles{certificateFile, keyFile});
        return true;
    } catch (std::exception const& error) {
        spdlog::error("system: Couldn't start {} server. Error: {}", protocolName<Transport>(), error.what());
        server.reset();
        return false;
    }
}

template <class Transport>
void Webserver<Transport>::setDefaultResponses() {
    auto& routes = server->routes();
    routes.setDefault("GET", [this](Web::Request const& request, Web::Response& response) {
        if (request.path.starts_with("/api")) return writeReply(Reply::empty(404), response);
        staticFiles.deliverStaticFile(Web::Percent::decode(request.path), response);
    });
    for (char const* method : {"POST", "PUT", "DELETE"}) {
        routes.setDefault(
            method, [](Web::Request const&, Web::Response& response) { writeReply(Reply::empty(404), response); });
    }
}

template <class Transport>
void Webserver<Transport>::startServers(unsigned short port) {
    try {
        auto const bound = server->start(port);
        portField() = bound;
        spdlog::info("system: Started {} server on port {}", protocolName<Transport>(), bound);
    } catch (std::exception const& error) {
        spdlog::error("system: Couldn't start {} server on port {}. Error: {}", protocolName<Transport>(), port,
                      error.what());
    }
}

template class Webserver<Web::Tcp>;
template class Webserver<Web::Tls>;

}  // namespace OstrelIot::SystemService
