/*
 * Adapts routes that produce a Reply to the router's handlers, and turns a standard exception
 * leaving a route into a logged, empty 500. One adapter writes the reply before it returns. The
 * other hands the route an answer function that may be called later, so it fills a response of its
 * own and not the one passed in.
 */
#include "ostrel/system-state/Routes.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::SystemService {

void writeReply(Reply reply, Web::Response& response) {
    response.status = reply.status;
    if (!reply.contentType.empty()) response.headers.add("Content-Type", std::move(reply.contentType));
    for (auto& [name, value] : reply.headers) response.headers.add(std::move(name), std::move(value));
    response.body = std::move(reply.body);
}

Web::Handler answering(std::string pattern, Route route) {
    return
        [pattern = std::move(pattern), route = std::move(route)](Web::Request const& request, Web::Response& response) {
            try {
                // The route finishes before the response is touched, so a route that throws leaves
                // none of its headers beside the 500.
                writeReply(route(request), response);
            } catch (std::exception const& error) {
                spdlog::error("system: Request {} {} failed: {}", request.method, pattern, error.what());
                writeReply(Reply::empty(500), response);
            }
        };
}

Web::Handler answeringLater(std::string pattern, LaterRoute route) {
    return
        [pattern = std::move(pattern), route = std::move(route)](Web::Request const& request, Web::Response& response) {
            Answer answer = [later = response.later()](Reply reply) {
                Web::Response written;
                writeReply(std::move(reply), written);
                later(std::move(written));
            };
            try {
                // Not moved, because the catch below still needs the answer.
                route(request, answer);
            } catch (std::exception const& error) {
                spdlog::error("system: Request {} {} failed: {}", request.method, pattern, error.what());
                // Only the first answer counts: one the route gave before it failed stands.
                answer(Reply::empty(500));
            }
        };
}

}  // namespace OstrelIot::SystemService
