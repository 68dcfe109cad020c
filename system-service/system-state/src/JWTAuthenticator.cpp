/*
 * Puts a token check in front of routes: a request reaches its route only when the validator
 * accepts its authorization header, and gets an empty 401 otherwise. The handlers built here hold
 * a pointer to this object, so it must stay alive and in place for as long as the router can call
 * them.
 */
#include "ostrel/system-state/JWTAuthenticator.hpp"

namespace OstrelIot::SystemService {

JWTAuthenticator::JWTAuthenticator(std::unique_ptr<IJWTValidator> validator) : validator(std::move(validator)) {}

bool JWTAuthenticator::allows(std::string const* authorization) const {
    // A null pointer stands for a request without the header and is refused before the
    // dereference.
    return authorization != nullptr && validator->checkJWT(*authorization);
}

void JWTAuthenticator::addCheckedHandler(Web::Router& router, std::string const& pattern, std::string const& method,
                                         Route route) const {
    router.add(pattern, method, answering(pattern, [this, route = std::move(route)](Web::Request const& request) {
                   if (!allows(request.headers.find("authorization"))) return Reply::empty(401);
                   return route(request);
               }));
}

void JWTAuthenticator::addCheckedHandler(Web::Router& router, std::string const& pattern, std::string const& method,
                                         LaterRoute route) const {
    router.add(pattern, method,
               answeringLater(pattern, [this, route = std::move(route)](Web::Request const& request, Answer answer) {
                   if (!allows(request.headers.find("authorization"))) return answer(Reply::empty(401));
                   route(request, std::move(answer));
               }));
}

}  // namespace OstrelIot::SystemService
