#include "Webserver.hpp"

#include "ostrel/web/NoRoute.hpp"

namespace OstrelIot::TagEditorWebserver {

// Connections and bodies stay within the web layer's bounds; the feeds and
// the routes only take JSON, far below them. The editor changes drivers,
// certificates and tags without a login of its own, so a page of another
// site that the engineer's browser happens to show must not reach it: the
// web layer's guard refuses other hosts and sites, and here bodies must be
// JSON even from a page of the editor's own.
Web::ServerSettings editorServerSettings(std::vector<std::string> allowedHostNames) {
    Web::ServerSettings settings;
    settings.logName = "tag-editor-webserver";
    settings.allowedHostNames = std::move(allowedHostNames);
    settings.jsonBodiesOnly = true;
    // Bodies are parsed one at a time on the lists' thread, and one parse
    // may build a tree of up to MAX_JSON_BODY_TREE_BYTES (40 MiB) while the
    // bodies that wait behind it are held whole: room for one body of the
    // largest size (16 MiB) and a few small ones keeps both together within
    // some 64 MiB. Four clients each sending the largest body took 88 MB
    // with the web layer's 64 MiB; the engineer's own uploads come one at a
    // time, and a second one that finds no room gets 503 and may send again.
    settings.bodyBudget = 24 * 1024 * 1024;
    return settings;
}

template <class Transport>
Webserver<Transport>::Webserver(Web::Server<Transport>& server, std::shared_ptr<IBroker> broker,
                                std::shared_ptr<ServiceAsioHandler> loop, std::shared_ptr<ChangesOnDisk> driverFiles,
                                StaticFileHandling files)
    : broker(std::move(broker)),
      server(server),
      lists(loop),
      driverHandling(this->broker, server.routes(), std::move(driverFiles), lists),
      tagDefinitionHandling(this->broker, loop, server.routes(), server.websockets(), lists),
      tagHandling(this->broker, loop, server.routes(), server.websockets(), lists),
      loggerDefinitionHandling(this->broker, std::move(loop), server.routes(), server.websockets(), lists),
      staticFileHandling(std::move(files)) {
    setDefaultResponses();
}

template <class Transport>
Webserver<Transport>::~Webserver() {
    server.stop();
}

// GET outside "/api" serves the front end; the web layer answers every
// other request without route 404, and methods it does not serve not at all.
template <class Transport>
void Webserver<Transport>::setDefaultResponses() {
    server.routes().setDefault("GET", [this](Web::Request const& request, Web::Response& response) {
        if (request.path.starts_with("/api")) return Web::answerNoRoute(request, response);
        staticFileHandling.deliverStaticFile(request, response);
    });
}

template class Webserver<Web::Tcp>;
template class Webserver<Web::Tls>;

}  // namespace OstrelIot::TagEditorWebserver
