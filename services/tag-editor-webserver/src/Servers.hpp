#pragma once

#include "Webserver.hpp"

#include "ostrel/web/ServerPair.hpp"

#include <memory>

namespace OstrelIot::TagEditorWebserver {

// What one start builds: the servers of the enabled transports. Lives on
// the service's loop.
struct Servers {
    // First: the handlers below refer to its servers.
    std::unique_ptr<Web::ServerPair> pair;
    std::unique_ptr<HttpWebserver> http;
    std::unique_ptr<HttpsWebserver> https;

    // Each running server in turn, HTTP first, so that HTTP clients learn of
    // a change before HTTPS clients.
    template <class Fn>
    void forEach(Fn&& fn) {
        if (http) fn(*http);
        if (https) fn(*https);
    }
};

}  // namespace OstrelIot::TagEditorWebserver
