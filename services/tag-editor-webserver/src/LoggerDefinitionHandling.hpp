#pragma once

#include "ListAnswers.hpp"
#include "WebsocketEndpoint.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/web/Router.hpp"

#include <functional>
#include <memory>
#include <string>

namespace OstrelIot::TagEditorWebserver {

// The data logger's definitions: list, add, change and remove through the
// data logger, and the feed "/api/loggerDefinitions/updates" of every single
// change (nothing is sent on connect).
class LoggerDefinitionHandling : public WebsocketEndpoint {
public:
    // The list of every definition is built on `lists`.
    LoggerDefinitionHandling(std::shared_ptr<IBroker> broker, Web::Router& routes, Web::WebsocketRouter& websockets,
                             ListAnswers& lists);

    void onLoggerDefinitionUpdatedDetail(LoggerDefinitionUpdateType updateType, LoggerDefinition const& definition);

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

    std::shared_ptr<IBroker> broker;
    ListAnswers& lists;
    // Any client can send refused definitions at will. Used on the lists'
    // thread, where the bodies are read.
    std::shared_ptr<LogRepeatLimiter> const refusedLines = std::make_shared<LogRepeatLimiter>();
};

}  // namespace OstrelIot::TagEditorWebserver
