#pragma once

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/system-state/JWTAuthenticator.hpp"
#include "ostrel/system-state/Reply.hpp"

#include <memory>
#include <string>

namespace OstrelIot::SystemService {

// The operator sessions, closing one, the loaded services and their states,
// and where the operator visualisation can be reached.
class TessalSessionsHandling {
public:
    TessalSessionsHandling(std::shared_ptr<IBroker> broker, JWTAuthenticator jwtAuthenticator);

    void registerHandlers(Web::Router& router);

    Reply onSessions();
    // Answered once the operator server has closed the session (or found
    // none of that id); 503 when no operator server runs to close it.
    void onCloseSessions(std::string const& body, Answer answer);
    Reply onServices();
    // host: the request's "Host" header, or nullptr without one.
    Reply onRorEdurConfig(std::string const* host);

    JWTAuthenticator& getJwtAuthenticator() { return jwtAuthenticator; }

private:
    std::shared_ptr<IBroker> broker;
    JWTAuthenticator jwtAuthenticator;
};

}  // namespace OstrelIot::SystemService
