/*
 * Maps patterns to websocket endpoints; the first match in the container's order wins.
 */
#include "ostrel/web/Websocket.hpp"

#include "ostrel/web/Router.hpp"

namespace OstrelIot::Web {

void WebsocketRouter::add(std::string const& pattern, WebsocketEndpoint endpoint) {
    // A pattern added twice keeps the later endpoint.
    endpoints.insert_or_assign(pattern, Entry{RoutePattern(pattern), std::move(endpoint)});
}

WebsocketEndpoint const* WebsocketRouter::find(std::string const& path) const {
    // An overlong path counts as unmatched before any pattern runs.
    if (path.size() > MAX_ROUTED_PATH_LENGTH) return nullptr;
    for (auto const& [pattern, entry] : endpoints) {
        if (entry.pattern.match(path)) return &entry.endpoint;
    }
    return nullptr;
}

}  // namespace OstrelIot::Web
