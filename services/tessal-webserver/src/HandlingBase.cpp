/*
 * Registers routes in layers: a plain handler, one that runs only for an open session, and JSON
 * forms of both that let a large body be parsed off the loop. The session check first asks whether
 * the address must wait, then looks the session up, and counts an unknown id when none is found.
 * Small bodies are parsed when the handler calls jsonBody; large ones are parsed earlier and left
 * in two members for that call. Those members are shared by the routes of the object, so handlers
 * must run one at a time.
 */
#include "HandlingBase.hpp"

#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/JsonErrorText.hpp"
#include "ostrel/core/LogText.hpp"

#include <charconv>
#include <utility>

namespace OstrelIot::TessalWebserver {

HandlingBase::HandlingBase(std::shared_ptr<IBroker> broker, std::shared_ptr<SessionManagement> sessionManagement)
    : broker(std::move(broker)), sessionManagement(std::move(sessionManagement)) {}

void HandlingBase::addHandler(Web::Router& router, std::string const& path, std::string const& method,
                              Web::Handler handler) {
    router.add("^" + path + "$", method, std::move(handler));
}

void HandlingBase::addSessionCheckedHandler(Web::Router& router, std::string const& path, std::string const& method,
                                            SessionCheckedHandler handler) {
    addHandler(router, path, method,
               [this, handler = std::move(handler)](Web::Request const& request, Web::Response& response) {
                   checkSession(request, response, handler);
               });
}

void HandlingBase::addSessionCheckedJsonHandler(Web::Router& router, std::string const& path, std::string const& method,
                                                SessionCheckedHandler handler, JsonRequest::Parse parse) {
    addSessionCheckedHandler(
        router, path, method,
        [this, handler = std::move(handler), parse](Web::Request const& request, Web::Response& response,
                                                    std::shared_ptr<Session> const& session) {
            if (sessionManagement->requests().onLoop(request.body.size())) {
                handler(request, response, session);
                return;
            }
            // The session is checked twice: before the body is handed over, and again in
            // readOffLoop when the result returns, since it may have closed meanwhile.
            readOffLoop<JsonRequest>(
                request, response, session, [parse](std::string_view body) { return JsonRequest::read(body, parse); },
                [this, &handler](JsonRequest& body, Web::Request const& head, Web::Response& answer,
                                 std::shared_ptr<Session> const& open) {
                    withParsed(body, head, [&] { handler(head, answer, open); });
                });
        });
}

void HandlingBase::addJsonHandler(Web::Router& router, std::string const& path, std::string const& method,
                                  Web::Handler handler) {
    addHandler(router, path, method,
               [this, handler = std::move(handler)](Web::Request const& request, Web::Response& response) {
                   auto& requests = sessionManagement->requests();
                   if (requests.onLoop(request.body.size())) {
                       handler(request, response);
                       return;
                   }
                   requests.run<JsonRequest>(
                       request, response, [](std::string_view body) { return JsonRequest::read(body, &parseBody); },
                       [this, &handler](JsonRequest& body, Web::Request const& head, Web::Response& answer) {
                           withParsed(body, head, [&] { handler(head, answer); });
                       });
               });
}

// Lends the parsed body to jsonBody for the length of this one call; both pointers refer to
// objects of the caller, so they must not outlive it.
void HandlingBase::withParsed(JsonRequest& body, Web::Request const& head, std::function<void()> const& handler) const {
    parsedFor = &head;
    parsed = &body;
    // The destructor clears the pointers even when the handler throws or does not take the body,
    // so a later request at the same address cannot be given this one's.
    struct Forget {
        HandlingBase const& base;
        ~Forget() {
            base.parsedFor = nullptr;
            base.parsed = nullptr;
        }
    } forget{*this};
    handler();
}

nlohmann::json HandlingBase::parseBody(std::string_view text) { return parseJsonBody(text); }

nlohmann::json HandlingBase::jsonBody(Web::Request const& request, JsonRequest::Parse parse) const {
    // The address of the request tells whether the waiting body belongs to it; a handler must
    // therefore pass on the request it was given, not a copy.
    if (parsedFor != &request || parsed == nullptr) return parse(request.body);
    // Cleared before the rethrow, so the waiting body is taken at most once; a second call would
    // parse the request's own body instead.
    auto* body = std::exchange(parsed, nullptr);
    parsedFor = nullptr;
    if (body->error) std::rethrow_exception(body->error);
    return std::move(body->value);
}

// Keeps a parse error as a value, because it can arise on another thread than the one whose
// handler must catch it; jsonBody throws it again there.
JsonRequest JsonRequest::read(std::string_view text, Parse parse) {
    JsonRequest request;
    try {
        request.value = parse(text);
    } catch (...) {
        request.error = std::current_exception();
    }
    return request;
}

void HandlingBase::checkSession(Web::Request const& request, Web::Response& response,
                                SessionCheckedHandler const& handler) const {
    auto& ids = sessionManagement->ids();
    // A wait above zero refuses even a request that names an open session, and that refusal is not
    // counted as another unknown id.
    if (auto const wait = ids.waitBeforeLookUp(request.remoteAddress); wait.count() > 0) {
        answerThrottled(response, wait, "this address named too many sessions that are not open");
        return;
    }
    if (auto session = findSession(request)) {
        handler(request, response, session);
        return;
    }
    // The id as the client named it, where findSession looked for it.
    auto const* header = request.headers.find("sessionid");
    auto const parameter = header ? std::nullopt : extractParameterFromQuery(request.query, "sessionId");
    // A request that names no id at all is counted too, as an empty text.
    ids.unknownIdFrom(request.remoteAddress, header ? *header : parameter.value_or(std::string()));
    answerFailure(response, std::string(ILLEGAL_SESSION));
}

void HandlingBase::answerThrottled(Web::Response& response, std::chrono::milliseconds wait, std::string_view why) {
    auto const seconds = LoginThrottle::retryAfterSeconds(wait);
    response.refuse(429, std::string(why) + ", wait " + std::to_string(seconds) + " s");
    response.headers.add("Retry-After", std::to_string(seconds));
}

std::shared_ptr<Session> HandlingBase::findSession(Web::Request const& request) const {
    if (auto const* header = request.headers.find("sessionid")) {
        // A header with a number decides, found or not.
        if (auto const key = parseUnsigned(*header)) return sessionManagement->findSessionByKey(*key);
    }
    // Reached without the header or when parseUnsigned does not take it as a number: a header of
    // 007 is passed over, and the query decides.
    auto const parameter = extractParameterFromQuery(request.query, "sessionId");
    if (!parameter) return nullptr;
    auto const key = parseUnsigned(*parameter);
    return key ? sessionManagement->findSessionByKey(*key) : nullptr;
}

std::optional<std::string> HandlingBase::extractParameterFromQuery(std::string_view query, std::string_view name) {
    std::string const key = std::string(name) + "=";
    // An empty value sends the search on from the next character: in sessionId=&sessionId=5 the
    // first value begins and ends at 10 and is skipped, and the second gives 5.
    for (auto at = query.find(key); at != std::string_view::npos; at = query.find(key, at + 1)) {
        auto const begin = at + key.size();
        auto const end = std::min(query.find('&', begin), query.size());
        if (end > begin) return std::string(query.substr(begin, end - begin));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> HandlingBase::parseUnsigned(std::string_view text) {
    // Digits only (from_chars takes no blank or sign for an unsigned number),
    // within 64 bits, and no leading zero: ids are written without one.
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    std::uint64_t value = 0;
    auto const end = text.data() + text.size();
    auto const [stop, error] = std::from_chars(text.data(), end, value);
    // Empty text and numbers beyond 64 bits set the error, as 18446744073709551616 does; a stop
    // short of the end means trailing characters, as in 12x. A lone 0 passes.
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

void HandlingBase::answerJson(Web::Response& response, std::string body) { response.answerJson(200, std::move(body)); }

void HandlingBase::answerFailure(Web::Response& response, std::string reason) {
    response.refuse(400, std::move(reason));
}

std::string HandlingBase::unreadable(std::exception const& error) {
    return "request not understood: " + readableJsonError(error.what());
}

void HandlingBase::answerUnreadable(Web::Response& response, std::exception const& error) {
    answerFailure(response, unreadable(error));
}

}  // namespace OstrelIot::TessalWebserver
