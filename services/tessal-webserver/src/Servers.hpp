#pragma once

#include "SessionIds.hpp"
#include "Webserver.hpp"

#include "ostrel/web/ServerPair.hpp"

#include <memory>

namespace OstrelIot::TessalWebserver {

// What one start builds: the servers of the enabled protocols and the ids
// of their sessions. Lives on the service's loop.
struct Servers {
    // First: the handlers below refer to its servers.
    std::unique_ptr<Web::ServerPair> pair;
    std::shared_ptr<SessionIds> sessionIds = std::make_shared<SessionIds>();
    // Shared by both servers; set up before either of them serves.
    std::shared_ptr<GridCaches> grids = std::make_shared<GridCaches>();
    // One count of failed operator logins per address for both servers, so
    // that a guesser gains nothing by spreading over them.
    std::shared_ptr<LoginThrottle> loginThrottle = std::make_shared<LoginThrottle>();
    std::unique_ptr<HttpWebserver> http;
    std::unique_ptr<HttpsWebserver> https;

    // Each running server in turn, HTTP first.
    template <class Fn>
    void forEach(Fn&& fn) {
        if (http) fn(*http);
        if (https) fn(*https);
    }
};

}  // namespace OstrelIot::TessalWebserver
