#pragma once

#include "ListAnswers.hpp"
#include "WebsocketEndpoint.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/web/Router.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace OstrelIot::TagEditorWebserver {

// The data logger's definitions: list, add, change and remove through the
// data logger, and the feed "/api/loggerDefinitions/updates" of every single
// change (nothing is sent on connect).
class LoggerDefinitionHandling : public WebsocketEndpoint {
public:
    // The list of every definition is built on `lists`, and so is each
    // message of the feed; `loop` is the one the routes run on.
    LoggerDefinitionHandling(std::shared_ptr<IBroker> broker, std::shared_ptr<ServiceAsioHandler> loop,
                             Web::Router& routes, Web::WebsocketRouter& websockets, ListAnswers& lists);

    // On the loop. A definition may name a hundred thousand tags: its
    // message (megabytes of JSON, a quarter of a second to write) is made
    // on the lists' thread and only sent here, and not made at all while no
    // client follows the feed.
    void onLoggerDefinitionUpdatedDetail(LoggerDefinitionUpdateType updateType,
                                         std::shared_ptr<LoggerDefinition const> definition);

private:
    void onGetAllLoggerDefinitions(Web::Request const& request, Web::Response& response);
    void onCreateLoggerDefinition(Web::Request const& request, Web::Response& response);
    void onUpdateLoggerDefinition(Web::Request const& request, Web::Response& response);
    void onDeleteLoggerDefinition(Web::Request const& request, Web::Response& response);
    // Hands the change that read(body) makes of the request to the data
    // logger and answers when it has it on disk.
    void change(Web::Request const& request, Web::Response& response,
                std::function<LoggerDefinitionEdit(std::string const&)> read);
    // One definition from the body, within the bounds, or raises.
    static LoggerDefinitionEdit oneDefinition(std::string const& body, LoggerDefinitionEdit::Kind kind,
                                              LogRepeatLimiter& refused);
    // The feed's message of a change; nothing when it cannot be written
    // (a text that is not UTF-8).
    static std::optional<std::string> changeMessage(LoggerDefinitionUpdateType updateType,
                                                    LoggerDefinition const& definition);

    std::shared_ptr<IBroker> broker;
    std::shared_ptr<ServiceAsioHandler> loop;
    ListAnswers& lists;
    // A message made on the lists' thread finds this gone with the handler.
    std::shared_ptr<int> const lifeToken = std::make_shared<int>(0);
    // Any client can send refused definitions at will. Used on the lists'
    // thread, where the bodies are read.
    std::shared_ptr<LogRepeatLimiter> const refusedLines = std::make_shared<LogRepeatLimiter>();
};

}  // namespace OstrelIot::TagEditorWebserver
