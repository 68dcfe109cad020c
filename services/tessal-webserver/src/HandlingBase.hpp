#pragma once

#include "ostrel/broker/IBroker.hpp"
#include "SessionManagement.hpp"
#include "ostrel/web/Router.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace OstrelIot::TessalWebserver {

// A JSON request body parsed off the loop. A body that does not parse
// raises its error where the route takes the body (jsonBody), inside the
// route's own handling of failures, as parsing it there always did.
struct JsonRequest {
    nlohmann::json value;
    std::exception_ptr error;

    using Parse = nlohmann::json (*)(std::string_view);
    static JsonRequest read(std::string_view text, Parse parse);
};

// Base of the route handlers of one server: registers their routes and
// refuses every request that names no open session before the handler runs.
class HandlingBase {
public:
    using SessionCheckedHandler =
        std::function<void(Web::Request const&, Web::Response&, std::shared_ptr<Session> const&)>;

    HandlingBase(std::shared_ptr<IBroker> broker, std::shared_ptr<SessionManagement> sessionManagement);
    virtual ~HandlingBase() = default;
    HandlingBase(HandlingBase const&) = delete;
    HandlingBase& operator=(HandlingBase const&) = delete;

    // The session named by the header "sessionid" (any case), or when that
    // holds no number, by the query parameter "sessionId"; null when none is
    // open.
    std::shared_ptr<Session> findSession(Web::Request const& request) const;

    // The first non-empty value of name=value in the raw query (not decoded;
    // the name may end a longer parameter name, as the front ends expect).
    static std::optional<std::string> extractParameterFromQuery(std::string_view query, std::string_view name);
    // A session id as the server hands it out: decimal digits only, at most
    // 20, no leading zero, within 64 bits. Anything else (blanks, a sign, a fraction, an
    // exponent, text after the digits) names no session, so that one session
    // has one spelling and the unknown ids an address tries are counted as
    // it wrote them.
    static std::optional<std::uint64_t> parseUnsigned(std::string_view text);

    static constexpr std::string_view ILLEGAL_SESSION = "Illegal Session!";

protected:
    void addHandler(Web::Router& router, std::string const& path, std::string const& method, Web::Handler handler);
    void addSessionCheckedHandler(Web::Router& router, std::string const& path, std::string const& method,
                                  SessionCheckedHandler handler);
    // A route whose body is JSON, taken with jsonBody(request): a large one
    // is parsed off the loop (RequestWorker) before the handler runs, and
    // the request the handler gets then has no body of its own.
    void addSessionCheckedJsonHandler(Web::Router& router, std::string const& path, std::string const& method,
                                      SessionCheckedHandler handler, JsonRequest::Parse parse = &parseBody);
    // The same for a route without a session.
    void addJsonHandler(Web::Router& router, std::string const& path, std::string const& method, Web::Handler handler);
    // The body of the request being handled, parsed (parseJsonBody): where
    // the route's JSON handling put it, else parsed now. Raises what parsing
    // raises. Taken once per request.
    nlohmann::json jsonBody(Web::Request const& request, JsonRequest::Parse parse = &parseBody) const;
    // parseJsonBody.
    static nlohmann::json parseBody(std::string_view text);
    void checkSession(Web::Request const& request, Web::Response& response, SessionCheckedHandler const& handler) const;

    // Runs work(body) off the loop when the body is large (RequestWorker),
    // then finish on the loop with the session, which must still be open
    // then (else 400 "Illegal Session!").
    template <class Result>
    using Finish = std::function<void(Result&, Web::Request const&, Web::Response&, std::shared_ptr<Session> const&)>;
    template <class Result>
    void readOffLoop(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session,
                     std::function<Result(std::string_view)> work, Finish<Result> finish) const {
        (void)sessionManagement->requests().run<Result>(
            request, response, std::move(work),
            [table = std::weak_ptr<SessionManagement>(sessionManagement), weak = std::weak_ptr<Session>(session),
             finish = std::move(finish)](Result& result, Web::Request const& head, Web::Response& answer) {
                auto const session = weak.lock();
                auto const sessions = table.lock();
                if (!session || !sessions || sessions->findSession(session->id()) != session) {
                    answerFailure(answer, std::string(ILLEGAL_SESSION));
                    return;
                }
                finish(result, head, answer, session);
            });
    }

    // Reply forms of the JSON routes: 200 with the compact {"d": ...} text,
    // named as JSON; 400 with the reason, as plain text, for a request the
    // route refused or could not do.
    static void answerJson(Web::Response& response, std::string body);
    static void answerFailure(Web::Response& response, std::string reason);
    // Why a request could not be read (its body no JSON, a member missing or
    // of another kind), for a client's developer: the JSON library's own
    // words without its error code, cut as a log line is.
    static std::string unreadable(std::exception const& error);
    // answerFailure with unreadable(error).
    static void answerUnreadable(Web::Response& response, std::exception const& error);
    // 429 with "Retry-After": the address must wait before it is heard again,
    // and the text says why and how long.
    static void answerThrottled(Web::Response& response, std::chrono::milliseconds wait, std::string_view why);

    std::shared_ptr<IBroker> const broker;
    std::shared_ptr<SessionManagement> const sessionManagement;

private:
    // Runs the handler with the body parsed off the loop at hand for jsonBody.
    void withParsed(JsonRequest& body, Web::Request const& head, std::function<void()> const& handler) const;

    // The body parsed off the loop for the request a handler runs for now;
    // handlers run one at a time on the loop.
    mutable Web::Request const* parsedFor = nullptr;
    mutable JsonRequest* parsed = nullptr;
};

}  // namespace OstrelIot::TessalWebserver
