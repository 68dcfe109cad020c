/*
 * Turns HTTP requests for logger definitions into calls on the broker's data logger service, and
 * changes in that service into websocket messages. The three changing routes differ only in the
 * reader they pass to `change`, which makes a `LoggerDefinitionEdit` from the body or the path;
 * from there they share one path to the data logger and back to the client. Work moves between two
 * threads: the loop takes requests and sends feed messages, while the thread of `lists` parses
 * bodies and writes JSON. What crosses over is therefore captured by value or shared pointer.
 */
#include "LoggerDefinitionHandling.hpp"

#include "ChangeResponse.hpp"
#include "WithinBounds.hpp"

#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/LoggerDefinitionConverter.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace OstrelIot::TagEditorWebserver {

// The base class takes the feed's path and the body adds the HTTP routes. The route lambdas hold a
// bare `this`, so the router must not call them once the handler is destroyed.
LoggerDefinitionHandling::LoggerDefinitionHandling(std::shared_ptr<IBroker> broker,
                                                   std::shared_ptr<ServiceAsioHandler> loop, Web::Router& routes,
                                                   Web::WebsocketRouter& websockets, ListAnswers& lists)
    : WebsocketEndpoint("^/api/loggerDefinitions/updates/?$", websockets),
      broker(std::move(broker)),
      loop(std::move(loop)),
      lists(lists) {
    routes.add("^/api/loggerDefinitions/?$", "GET", [this](Web::Request const& request, Web::Response& response) {
        onGetAllLoggerDefinitions(request, response);
    });
    routes.add("^/api/loggerDefinitions/?$", "POST", [this](Web::Request const& request, Web::Response& response) {
        onCreateLoggerDefinition(request, response);
    });
    // This group also takes in slashes, even a trailing one, which does no harm because the update
    // does not read it.
    routes.add("^/api/loggerDefinitions/(.*)/?$", "PUT", [this](Web::Request const& request, Web::Response& response) {
        onUpdateLoggerDefinition(request, response);
    });
    // Here the group stops at a slash, since its text becomes the id to remove:
    // "/api/loggerDefinitions/abc/" gives "abc", and a path with a further segment does not match.
    routes.add(
        "^/api/loggerDefinitions/([^/]*)/?$", "DELETE",
        [this](Web::Request const& request, Web::Response& response) { onDeleteLoggerDefinition(request, response); });
}

// "null" when there is no definition.
void LoggerDefinitionHandling::onGetAllLoggerDefinitions(Web::Request const&, Web::Response& response) {
    lists.answer<LoggerDefinition>(
        response, [logger = broker->getDataLoggerService()] { return logger->getCurrentLoggerDefinitions(); },
        [](JsonText& out, LoggerDefinition const& definition) {
            out += LoggerDefinitionConverter::toJson(definition).dump();
        },
        "null");
}

// The body is read on `lists`, off the loop, in the order of the requests;
// the answer comes once the data logger has the change on disk: meanwhile
// the loop serves other requests.
void LoggerDefinitionHandling::change(Web::Request const& request, Web::Response& response,
                                      std::function<LoggerDefinitionEdit(std::string const&)> read) {
    lists.change<LoggerDefinitionEdit>(
        request, response, std::move(read),
        [this, client = response.client](LoggerDefinitionEdit& edit, Web::Response::Later const& answer) {
            // Read before `edit` is moved into the call below; the callback still needs the kind
            // to shape its answer.
            auto const kind = edit.kind;
            ListAnswer<LoggerDefinition> list;
            // Create and delete requests set their own kinds, so only an update's reader can lead
            // here. For the other kinds `list` stays default-constructed.
            if (kind == LoggerDefinitionEdit::Kind::CreateSeveral) {
                list =
                    lists.answerLater<LoggerDefinition>(client, [](JsonText& out, LoggerDefinition const& definition) {
                        out += LoggerDefinitionConverter::toJson(definition).dump();
                    });
            }
            broker->getDataLoggerService()->changeLoggerDefinitions(
                std::move(edit), [answer, kind, list = std::move(list)](LoggerDefinitionChangeResult result) {
                    answer(changeResponse(std::move(result), kind, &LoggerDefinitionConverter::toJson, list));
                });
        });
}

LoggerDefinitionEdit LoggerDefinitionHandling::oneDefinition(std::string const& text, LoggerDefinitionEdit::Kind kind,
                                                             LogRepeatLimiter& refused) {
    auto const body = parseJsonBody(text);
    // An array or a bare value is refused here, before the converter sees it.
    if (!body.is_object()) throw std::invalid_argument("not one definition");
    auto definition = readDefinition([&] { return LoggerDefinitionConverter::fromJson(body); });
    withinBounds(definition, "Logger", definition.id, refused);
    return {kind, {std::move(definition)}, {}};
}

void LoggerDefinitionHandling::onCreateLoggerDefinition(Web::Request const& request, Web::Response& response) {
    // The reader shares ownership of the limiter and holds no `this`, so it can run on the lists'
    // thread without touching the handler.
    change(request, response, [refused = refusedLines](std::string const& text) {
        return oneDefinition(text, LoggerDefinitionEdit::Kind::Create, *refused);
    });
}

// The definition to change is named by the body's "id", not by the path.
void LoggerDefinitionHandling::onUpdateLoggerDefinition(Web::Request const& request, Web::Response& response) {
    // The lambda given to `updateOf` converts and bounds-checks a single definition, with the same
    // steps as a create.
    change(request, response, [refused = refusedLines](std::string const& text) {
        return updateOf<LoggerDefinition>(
            parseJsonBody(text), DefinitionBounds::MAX_LOGGER_ID_BYTES, [&refused](nlohmann::json const& body) {
                auto definition = readDefinition([&] { return LoggerDefinitionConverter::fromJson(body); });
                withinBounds(definition, "Logger", definition.id, *refused);
                return definition;
            });
    });
}

void LoggerDefinitionHandling::onDeleteLoggerDefinition(Web::Request const& request, Web::Response& response) {
    // The id is taken from the path while the request is at hand, because the reader runs later
    // and gets only the body, which it ignores. The edit carries an empty list of definitions and
    // this id.
    change(request, response, [id = request.pathMatch.at(1)](std::string const&) {
        return LoggerDefinitionEdit{LoggerDefinitionEdit::Kind::Remove, {}, id};
    });
}

void LoggerDefinitionHandling::onLoggerDefinitionUpdatedDetail(LoggerDefinitionUpdateType updateType,
                                                               std::shared_ptr<LoggerDefinition const> definition) {
    if (connections().empty()) return;
    // The lists' thread takes its tasks in the order they come: the
    // messages keep the order of the changes.
    lists.post([updateType, definition = std::move(definition), loop = loop, alive = std::weak_ptr<int>(lifeToken),
                this](Web::AnswerWorker::Stopping const& stopping) mutable {
        // `changeMessage` is static, so this thread reads nothing of the handler, which may
        // already be gone; `this` is merely passed on to the loop.
        auto message = changeMessage(updateType, *definition);
        definition.reset();  // let go here, not on the loop
        // Stopping is looked at after the message is written, since that can take long enough for
        // a stop to begin meanwhile.
        if (!message || stopping) return;
        loop->callInContext([this, alive, message = std::move(*message)]() mutable {
            // Must come before any use of `this`: the token expires with the handler. The message
            // then goes to the clients connected at this moment, not those present when the change
            // came.
            if (alive.expired()) return;
            sendToAllClients(std::move(message));
        });
    });
}

// Created and updated definitions travel whole under "object"; a removal needs just the id, as in
// {"id": "abc", "type": "delete"}. An update type not listed gives no message, so the caller sends
// nothing.
std::optional<std::string> LoggerDefinitionHandling::changeMessage(LoggerDefinitionUpdateType updateType,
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
        default: return std::nullopt;
    }
    // With its default settings `dump` throws on text that is not valid UTF-8. Caught here, it
    // costs the feed one message and does not escape into the lists' thread.
    try {
        return message.dump();
    } catch (std::exception const&) {
        return std::nullopt;  // not UTF-8: the change is not sent
    }
}

}  // namespace OstrelIot::TagEditorWebserver
