#pragma once

#include "ostrel/system-state/IJWTValidator.hpp"
#include "ostrel/system-state/Routes.hpp"

#include <memory>
#include <string>

namespace OstrelIot::SystemService {

// The token test in front of the protected routes.
class JWTAuthenticator {
public:
    explicit JWTAuthenticator(std::unique_ptr<IJWTValidator> validator);

    // The request's "authorization" header, or nullptr without one.
    bool allows(std::string const* authorization) const;

    // Installs the route (replacing one of the same expression and method)
    // so that it runs only with a valid access token; otherwise the answer
    // is 401 without body.
    void addCheckedHandler(Web::Router& router, std::string const& pattern, std::string const& method,
                           Route route) const;
    // The same for a route that answers later.
    void addCheckedHandler(Web::Router& router, std::string const& pattern, std::string const& method,
                           LaterRoute route) const;

private:
    std::unique_ptr<IJWTValidator> validator;
};

}  // namespace OstrelIot::SystemService
