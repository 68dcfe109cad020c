#pragma once

#include "HandlingBase.hpp"

#include "ostrel/broker/IScripterService.hpp"
#include "ostrel/core/TaskDefinition.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace OstrelIot::TessalWebserver {

// The script routes of one server ("/StartScript", "/StopScript",
// "/ExecuteScript", "/ExecuteScriptFunction") and the script engine's
// messages to this server's sessions.
class ScriptHandling : public HandlingBase {
public:
    ScriptHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                   std::shared_ptr<SessionManagement> sessionManagement);

    void onSendBroadcast(std::vector<nlohmann::json> const& messages);
    void onSendMulticast(std::vector<std::uint32_t> const& sessionIds, std::vector<nlohmann::json> const& messages);

private:
    // `call` says whether the scripter took the call; a call that gives the
    // scripter answerOnceRun(response) is answered once the engine has run it.
    using Call = std::function<ScriptStart(nlohmann::json const&, Session const&, Web::Response&)>;
    void onRequest(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session,
                   Call const& call);
    // The answer of a script the engine ran: null, or 400 with why it did
    // not run or what it raised.
    static IScripterService::Ran answerOnceRun(Web::Response& response);
    static void sendToClient(std::vector<Session::Message> const& messages, Session& session);
};

// The script call of a request body.
struct TessalWebScriptCallConverter {
    // "/StartScript" and "/StopScript": the picture's name and the script.
    static TaskEntry fromJson(nlohmann::json const& body);
    // "/ExecuteScriptFunction": "<module>.<function>" and the parameters.
    static TaskEntry fromJsonExecScriptFunc(nlohmann::json const& body);
    // Bools, numbers and texts of an array, of an object (in key order) or
    // a single value; anything else is skipped.
    static void parseParams(std::vector<TagValue>& out, nlohmann::json const& params);
};

}  // namespace OstrelIot::TessalWebserver
