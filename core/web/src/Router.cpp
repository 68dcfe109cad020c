/*
 * Picks the handler for a request by method and path: a route whose pattern matches the whole path
 * goes before the method's default. Patterns are compiled once, in add, and an unsupported one
 * throws there.
 */
#include "ostrel/web/Router.hpp"

namespace OstrelIot::Web {

void Router::add(std::string const& pattern, std::string const& method, Handler handler) {
    auto it = routes.find(pattern);
    if (it == routes.end()) {
        it = routes.emplace(pattern, Route{RoutePattern(pattern), {}}).first;
    }
    // Adding the same pattern and method again replaces the handler.
    it->second.byMethod.insert_or_assign(method, std::move(handler));
}

void Router::setDefault(std::string const& method, Handler handler) {
    defaults.insert_or_assign(method, std::move(handler));
}

void Router::removeDefault(std::string const& method) { defaults.erase(method); }

Handler const* Router::find(Request& request) const {
    // A longer path runs no pattern and goes straight to the default, which bounds the matching
    // work.
    if (request.path.size() <= MAX_ROUTED_PATH_LENGTH) {
        for (auto const& [pattern, route] : routes) {
            // The method test is cheap; the pattern only runs for routes
            // that could take the request.
            auto handler = route.byMethod.find(request.method);
            if (handler == route.byMethod.end()) continue;
            if (route.pattern.match(request.path, &request.pathMatch)) return &handler->second;
        }
    }
    auto fallback = defaults.find(request.method);
    // The pointer leads into the router's own map, so removeDefault leaves it dangling.
    return fallback == defaults.end() ? nullptr : &fallback->second;
}

}  // namespace OstrelIot::Web
