#pragma once

#include "DriverHandling.hpp"
#include "ListAnswers.hpp"
#include "LoggerDefinitionHandling.hpp"
#include "StaticFileHandling.hpp"
#include "TagDefinitionHandling.hpp"
#include "TagHandling.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/web/Server.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace OstrelIot::TagEditorWebserver {

// The web layer's settings of both tag editor servers.
Web::ServerSettings editorServerSettings(std::vector<std::string> allowedHostNames);

// The handlers of one tag editor server of the service's pair, plain HTTP
// (Web::Tcp) or HTTPS (Web::Tls): the JSON routes under "/api", the three
// feeds on the same port, and the front end's files for every other GET. It
// runs on the service's loop.
template <class Transport>
class Webserver {
public:
    // Installs its routes and feeds on the server, which the pair starts.
    // The loop is the one the server runs on; `driverFiles` writes the
    // drivers' files off it.
    Webserver(Web::Server<Transport>& server, std::shared_ptr<IBroker> broker, std::shared_ptr<ServiceAsioHandler> loop,
              std::shared_ptr<ChangesOnDisk> driverFiles, StaticFileHandling files);
    ~Webserver();
    Webserver(Webserver const&) = delete;
    Webserver& operator=(Webserver const&) = delete;

    // Closes the listening socket and every connection, the feeds' included;
    // no handler runs afterwards. Harmless more than once.
    void stop() { server.stop(); }

    std::uint16_t getPort() const { return server.port(); }
    StaticFileHandling& getStaticFileHandling() { return staticFileHandling; }
    TagDefinitionHandling& getTagDefinitionHandling() { return tagDefinitionHandling; }
    TagHandling& getTagHandling() { return tagHandling; }
    LoggerDefinitionHandling& getLoggerDefinitionHandling() { return loggerDefinitionHandling; }

private:
    void setDefaultResponses();

    std::shared_ptr<IBroker> const broker;
    Web::Server<Transport>& server;
    // Before the handlers, which queue their lists on it.
    ListAnswers lists;
    DriverHandling driverHandling;
    TagDefinitionHandling tagDefinitionHandling;
    TagHandling tagHandling;
    LoggerDefinitionHandling loggerDefinitionHandling;
    StaticFileHandling staticFileHandling;
};

using HttpWebserver = Webserver<Web::Tcp>;
using HttpsWebserver = Webserver<Web::Tls>;

extern template class Webserver<Web::Tcp>;
extern template class Webserver<Web::Tls>;

}  // namespace OstrelIot::TagEditorWebserver
