#include "LoggerDefinitionHandling.hpp"

#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/LoggerDefinitionConverter.hpp"

#include <nlohmann/json.hpp>

namespace OstrelIot::TagEditorWebserver {

LoggerDefinitionHandling::LoggerDefinitionHandling(std::shared_ptr<IBroker> broker, Web::Router& routes,
                                                   Web::WebsocketRouter& websockets)
    : WebsocketEndpoint("^/api/loggerDefinitions/updates/?$", websockets), broker(std::move(broker)) {
    routes.add("^/api/loggerDefinitions/?$", "GET", [this](Web::Request const& request, Web::Response& response) {
        onGetAllLoggerDefinitions(request, response);
    });
    routes.add("^/api/loggerDefinitions/?$", "POST", [this](Web::Request const& request, Web::Response& response) {
        onCreateLoggerDefinition(request, response);
    });
    routes.add("^/api/loggerDefinitions/(.*)/?$", "PUT", [this](Web::Request const& request, Web::Response& response) {
        onUpdateLoggerDefinition(request, response);
    });
    routes.add(
        "^/api/loggerDefinitions/([^/]*)/?$", "DELETE",
        [this](Web::Request const& request, Web::Response& response) { onDeleteLoggerDefinition(request, response); });
}

void LoggerDefinitionHandling::onGetAllLoggerDefinitions(Web::Request const&, Web::Response& response) {
    nlohmann::json list;  // null when there is no definition
    for (auto const& definition : broker->getDataLoggerService()->getCurrentLoggerDefinitions())
        list.push_back(LoggerDefinitionConverter::toJson(definition));
    response.answer(200, list.dump());
}

void LoggerDefinitionHandling::onCreateLoggerDefinition(Web::Request const& request, Web::Response& response) {
    try {
        auto const body = parseJsonBody(request.body);
        if (!body.is_object()) throw std::invalid_argument("not one definition");
        auto const added = broker->getDataLoggerService()->addLoggerDefinition(
            DefinitionBounds::require(LoggerDefinitionConverter::fromJson(body)));
        response.answer(200, LoggerDefinitionConverter::toJson(added).dump());
    } catch (std::exception const&) {
        response.answer(400);
    }
}

// The definition to change is named by the body's "id", not by the path.
void LoggerDefinitionHandling::onUpdateLoggerDefinition(Web::Request const& request, Web::Response& response) {
    try {
        auto const body = parseJsonBody(request.body);
        if (!body.is_object()) throw std::invalid_argument("not one definition");
        broker->getDataLoggerService()->updateLoggerDefinition(
            DefinitionBounds::require(LoggerDefinitionConverter::fromJson(body)));
        response.answer(200);
    } catch (std::exception const&) {
        response.answer(400);
    }
}

void LoggerDefinitionHandling::onDeleteLoggerDefinition(Web::Request const& request, Web::Response& response) {
    broker->getDataLoggerService()->deleteLoggerDefinition(request.pathMatch.at(1));
    response.answer(200);
}

void LoggerDefinitionHandling::onLoggerDefinitionUpdatedDetail(LoggerDefinitionUpdateType updateType,
                                                               LoggerDefinition const& definition) {
    nlohmann::json message;
    switch (updateType) {
        case LoggerDefinitionUpdateType::Created:
            message = {{"object", LoggerDefinitionConverter::toJson(definition)}, {"type", "new"}};
            break;
        case LoggerDefinitionUpdateType::Updated:
            message = {{"object", LoggerDefinitionConverter::toJson(definition)}, {"type", "update"}};
            break;
        case LoggerDefinitionUpdateType::Removed: message = {{"id", definition.id}, {"type", "delete"}}; break;
        default: return;
    }
    std::string text;
    try {
        text = message.dump();
    } catch (std::exception const&) {
        return;  // not UTF-8: the change is not sent
    }
    sendToAllClients(std::move(text));
}

}  // namespace OstrelIot::TagEditorWebserver
