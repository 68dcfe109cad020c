#include "SessionHandling.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

namespace OstrelIot::TessalWebserver {

SessionHandling::SessionHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                                 std::shared_ptr<SessionManagement> sessionManagement,
                                 std::function<std::uint16_t()> webSocketPort)
    : HandlingBase(std::move(broker), std::move(sessionManagement)),
      webSocketPort(std::move(webSocketPort)),
      configId(boost::uuids::to_string(boost::uuids::random_generator()())) {
    addJsonHandler(router, "/OpenSession", "POST",
                   [this](Web::Request const& request, Web::Response& response) { onOpenSession(request, response); });
    addSessionCheckedHandler(
        router, "/CloseSession", "POST",
        [this](Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session) {
            onCloseSession(request, response, session);
        });
}

// A reloaded screen names its former session so that it ends at once rather
// than after the time-out. Only the browser that held it may end it: a
// session id alone must not let another machine throw an operator out.
void SessionHandling::removeOldSession(Web::Request const& request) {
    try {
        auto const body = jsonBody(request);
        if (!body.is_object() || !body.contains("oldSessionId")) return;
        auto const text = body.at("oldSessionId").get<std::string>();
        if (text.empty()) return;
        auto const id = parseUnsigned(text);
        if (!id) return;
        auto const old = sessionManagement->findSessionByKey(*id);
        if (old && old->remoteAddress() == request.remoteAddress) sessionManagement->removeSession(old);
    } catch (std::exception const&) {
        // A body without a usable old session still opens a new one.
    }
}

void SessionHandling::onOpenSession(Web::Request const& request, Web::Response& response) {
    removeOldSession(request);
    auto const session =
        sessionManagement->addSession(request.remoteAddress.empty() ? "0.0.0.0" : request.remoteAddress);
    if (!session) {
        // Every place is taken by an operator whose screen is live.
        response.refuse(503, "no screen opened: every place for a screen is taken, by screens that are live");
        return;
    }
    nlohmann::json const information{
        {"configId", configId},
        {"hasWebSocket", true},
        {"serverWebSocketPort", static_cast<int>(webSocketPort())},
        {"sessionId", session->key()},
    };
    // "d" holds the object as a JSON text, as the front ends read it.
    answerJson(response, nlohmann::json{{"d", information.dump()}}.dump());
}

void SessionHandling::onCloseSession(Web::Request const&, Web::Response& response,
                                     std::shared_ptr<Session> const& session) {
    sessionManagement->removeSession(session);
    response.answer(200);
}

}  // namespace OstrelIot::TessalWebserver
