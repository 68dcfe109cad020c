/*
 * Turns the bodies of four POST routes into calls of the broker's scripter, and passes script
 * messages on to the sessions. A request goes through onRequest, which parses the body, lets the
 * route's own `call` build a TaskEntry and hand it over, and answers refusals, a full queue and
 * unreadable bodies itself. A start that was taken is answered later, by the callback from
 * answerOnceRun, while a stop is answered at once. Outgoing messages are first turned into shared
 * texts, then sent to the sessions they are meant for.
 */
#include "ScriptHandling.hpp"

#include "ostrel/core/LogText.hpp"

#include <algorithm>
#include <stdexcept>

namespace OstrelIot::TessalWebserver {

namespace {

// Every entry built here carries this interval, as none of the routes reads one from its body.
constexpr std::uint16_t ROUTE_INTERVAL = 500;
constexpr std::uint32_t CONDITION_CYCLIC = 0;
// Set by the two execute routes over the cyclic default, which "/StartScript" keeps.
constexpr std::uint32_t CONDITION_SINGLE_CALL = 255;

TaskEntry emptyEntry() {
    TaskEntry entry;
    entry.intervall = ROUTE_INTERVAL;
    entry.condition = CONDITION_CYCLIC;
    return entry;
}

}  // namespace

// A missing key or a value that is not a string throws, which onRequest answers as an unreadable
// body.
TaskEntry TessalWebScriptCallConverter::fromJson(nlohmann::json const& body) {
    auto entry = emptyEntry();
    entry.name = body.at("pictureName").get<std::string>();
    entry.scriptname = body.at("scriptName").get<std::string>();
    return entry;
}

TaskEntry TessalWebScriptCallConverter::fromJsonExecScriptFunc(nlohmann::json const& body) {
    auto entry = emptyEntry();
    auto const call = body.at("functionName").get<std::string>();
    // "Pump.Start" gives module "Pump" and function "Start"; "Start" and "a.b.c" leave both empty.
    // ".Start" passes this test with an empty module, so the route checks both names again.
    auto const dot = call.find('.');
    // Exactly two pieces, else both stay empty.
    if (dot != std::string::npos && call.find('.', dot + 1) == std::string::npos) {
        entry.moduleName = call.substr(0, dot);
        entry.functionName = call.substr(dot + 1);
    }
    // The body names no script or picture of its own, so the module's name stands for both.
    entry.scriptname = entry.moduleName;
    entry.name = entry.scriptname;
    parseParams(entry.parameters, body.at("paramArray"));
    return entry;
}

// Appends to `out` in order and leaves no gap for what it skips: [1, null, "a"] becomes two
// values, 1.0 and "a", so later parameters move up. Whole numbers become doubles too.
void TessalWebScriptCallConverter::parseParams(std::vector<TagValue>& out, nlohmann::json const& params) {
    auto const add = [&out](nlohmann::json const& element) {
        if (element.is_boolean())
            out.emplace_back(element.get<bool>());
        else if (element.is_number())
            out.emplace_back(element.get<double>());
        else if (element.is_string())
            out.emplace_back(element.get<std::string>());
    };
    if (params.is_structured()) {
        for (auto const& element : params) add(element);
    } else {
        add(params);
    }
}

ScriptHandling::ScriptHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                               std::shared_ptr<SessionManagement> sessionManagement)
    : HandlingBase(std::move(broker), std::move(sessionManagement)) {
    // The handlers keep `this`, so this object must outlive the router's use of them. `router` is
    // only used while the constructor runs.
    auto route = [this, &router](char const* path, Call call) {
        addSessionCheckedJsonHandler(
            router, path, "POST",
            [this, call = std::move(call)](Web::Request const& request, Web::Response& response,
                                           std::shared_ptr<Session> const& session) {
                onRequest(request, response, session, call);
            });
    };
    // The scripter counts an operator's cyclic scripts by the address
    // group of the session's client. A start is answered after the script's
    // first run: a script that does not exist, or fails, is not "started".
    route("/StartScript", [this](nlohmann::json const& body, Session const& session, Web::Response& response) {
        auto entry = TessalWebScriptCallConverter::fromJson(body);
        // `this->broker` is the member; the constructor's parameter of the same name has been
        // moved from.
        return this->broker->getScripterService()->startScript(entry, session.id(), session.addressGroup(),
                                                                answerOnceRun(response));
    });
    // Takes no callback for a later answer, so onRequest answers as soon as the scripter has taken
    // or turned down the stop.
    route("/StopScript", [this](nlohmann::json const& body, Session const& session, Web::Response&) {
        return ScriptStart{
            .queued = this->broker->getScripterService()->stopScript(TessalWebScriptCallConverter::fromJson(body),
                                                                     session.id()),
            .refusal = {}};
    });
    route("/ExecuteScript", [this](nlohmann::json const& body, Session const& session, Web::Response& response) {
        auto entry = emptyEntry();
        entry.scriptname = body.at("scriptName").get<std::string>();
        entry.name = entry.scriptname;
        entry.condition = CONDITION_SINGLE_CALL;
        return this->broker->getScripterService()->startScript(entry, session.id(), session.addressGroup(),
                                                                answerOnceRun(response));
    });
    route("/ExecuteScriptFunction",
          [this](nlohmann::json const& body, Session const& session, Web::Response& response) {
              auto entry = TessalWebScriptCallConverter::fromJsonExecScriptFunc(body);
              // Thrown before the scripter is asked, so nothing is queued; onRequest answers it
              // like a body that cannot be read.
              if (entry.moduleName.empty() || entry.functionName.empty()) {
                  throw std::invalid_argument(
                      "\"functionName\" is not a module's name and a function's, apart by a dot");
              }
              entry.condition = CONDITION_SINGLE_CALL;
              return this->broker->getScripterService()->startScript(entry, session.id(), session.addressGroup(),
                                                                      answerOnceRun(response));
          });
}

// The callback holds the later handle and not the response, which belongs to a request handler
// that has returned by the time the script has run.
IScripterService::Ran ScriptHandling::answerOnceRun(Web::Response& response) {
    return [later = response.later()](RequestOutcome const& outcome) {
        Web::Response answer;
        if (outcome.done()) {
            answerJson(answer, R"({"d":null})");
        } else {
            // A script's error text is the script's: cut as a log line is.
            answerFailure(answer, "script not run: " + cutForLog(outcome.refusal));
        }
        later(std::move(answer));
    };
}

void ScriptHandling::onRequest(Web::Request const& request, Web::Response& response,
                               std::shared_ptr<Session> const& session, Call const& call) {
    try {
        // The refusal and the full queue are looked at before deferred(): answerOnceRun(response)
        // is evaluated before startScript runs, so the later handle is taken even for a start that
        // is then turned down.
        auto const answer = call(jsonBody(request), *session, response);
        // A bound on the engine's cyclic tasks: the screen is told which,
        // and that asking again will not help until one of them ends.
        if (!answer.refusal.empty()) return answerFailure(response, "script not started: " + answer.refusal);
        if (!answer.queued) {
            // The scripter's queue of calls is full: the call was not made.
            return response.refuse(503, "script not called: the queue of script calls is full, try again");
        }
    } catch (std::exception const& error) {
        return answerUnreadable(response, error);
    }
    // Answered by the engine once it ran the script.
    if (response.deferred()) return;
    answerJson(response, R"({"d":null})");
}

void ScriptHandling::sendToClient(std::vector<Session::Message> const& messages, Session& session) {
    for (auto const& message : messages) session.sendMessageToClient(message);
}

namespace {

// Serialised once, whatever the number of receivers.
std::vector<Session::Message> serialise(std::vector<nlohmann::json> const& messages) {
    std::vector<Session::Message> texts;
    texts.reserve(messages.size());
    for (auto const& message : messages) {
        // Compact, with non-ASCII characters kept as they are. Invalid UTF-8 in a script's text is
        // replaced; the default handler would throw, and no session would get any of the messages.
        texts.push_back(std::make_shared<std::string const>(
            message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    return texts;
}

}  // namespace

void ScriptHandling::onSendBroadcast(std::vector<nlohmann::json> const& messages) {
    auto const texts = serialise(messages);
    for (auto const& session : sessionManagement->allSession()) sendToClient(texts, *session);
}

void ScriptHandling::onSendMulticast(std::vector<std::uint32_t> const& sessionIds,
                                     std::vector<nlohmann::json> const& messages) {
    auto const texts = serialise(messages);
    // Goes over the sessions and not the ids: an id listed twice still gets each message once, and
    // an id without a session here is passed over, as the service gives the same list to both
    // servers.
    for (auto const& session : sessionManagement->allSession()) {
        if (std::find(sessionIds.begin(), sessionIds.end(), session->id()) != sessionIds.end()) {
            sendToClient(texts, *session);
        }
    }
}

}  // namespace OstrelIot::TessalWebserver
