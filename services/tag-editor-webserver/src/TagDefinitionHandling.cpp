#include "TagDefinitionHandling.hpp"

#include "ChangeResponse.hpp"

#include "ostrel/broker/ITagDefinitionService.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/QueryHelper.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace OstrelIot::TagEditorWebserver {

namespace {

nlohmann::json newMessage(TagDefinition const& definition) {
    return {{"object", TagDefinitionConverter::toJson(definition)}, {"type", "new"}};
}

}  // namespace

TagDefinitionHandling::TagDefinitionHandling(std::shared_ptr<IBroker> broker, std::shared_ptr<ServiceAsioHandler> loop,
                                             Web::Router& routes, Web::WebsocketRouter& websockets, ListAnswers& lists)
    : WebsocketEndpoint("^/api/tagDefinitions/updates?$", websockets),
      broker(std::move(broker)),
      loop(std::move(loop)),
      lists(lists) {
    routes.add("^/api/tagDefinitions/?$", "GET", [this](Web::Request const& request, Web::Response& response) {
        onGetAllTagDefinitions(request, response);
    });
    routes.add("^/api/tagDefinition/?$", "POST", [this](Web::Request const& request, Web::Response& response) {
        onCreateTagDefinition(request, response);
    });
    routes.add("^/api/tagDefinition/.*/?$", "PUT", [this](Web::Request const& request, Web::Response& response) {
        onUpdateTagDefinition(request, response);
    });
    routes.add(
        "^/api/tagDefinition/([^/]*)/?$", "DELETE",
        [this](Web::Request const& request, Web::Response& response) { onDeleteTagDefinition(request, response); });
}

TagDefinition const& TagDefinitionHandling::withinBounds(TagDefinition const& definition) {
    auto const reason = DefinitionBounds::fault(definition);
    if (reason.empty()) return definition;
    if (auto const note = refusedLines.admit("refused")) {
        spdlog::warn("tag-editor-webserver: Tag {} refused: {}{}", quotedForLog(definition.name), reason, *note);
    }
    throw OutOfBounds(reason);
}

// "[]" when there is no definition.
void TagDefinitionHandling::onGetAllTagDefinitions(Web::Request const&, Web::Response& response) {
    lists.answer<TagDefinition>(
        response, [store = broker->getTagDefinitionService()] { return store->getTagDefinitions(); },
        [](JsonText& out, TagDefinition const& definition) {
            out += TagDefinitionConverter::toJson(definition).dump();
        },
        "[]");
}

// The answer comes once the store has the change on disk: meanwhile the loop
// serves other requests. In the first seconds of a start the store also
// holds changes back until it has the project's definitions (so that they
// are not lost under that list).
void TagDefinitionHandling::changeWhenStoreIsReady(Web::Response& response, TagDefinitionEdit edit) {
    broker->getTagDefinitionService()->whenReadyForChanges(
        [store = broker->getTagDefinitionService(), answer = response.later(), edit = std::move(edit)]() mutable {
            auto const kind = edit.kind;
            store->changeTagDefinitions(std::move(edit), [answer, kind](TagDefinitionChangeResult const& result) {
                answer(changeResponse(result, kind, &TagDefinitionConverter::toJson));
            });
        });
}

// The list is converted completely before the store is called, so that a
// rejected element creates nothing.
void TagDefinitionHandling::onCreateTagDefinition(Web::Request const& request, Web::Response& response) {
    TagDefinitionEdit edit;
    try {
        auto const body = parseJsonBody(request.body);
        if (!body.is_array()) {
            edit.definitions.push_back(withinBounds(TagDefinitionConverter::fromJson(body)));
        } else {
            edit.kind = TagDefinitionEdit::Kind::CreateSeveral;
            edit.definitions.reserve(body.size());
            for (auto const& element : body)
                edit.definitions.push_back(withinBounds(TagDefinitionConverter::fromJson(element)));
        }
    } catch (OutOfBounds const& refused) {
        return response.answer(400, refused.what());
    } catch (std::exception const&) {
        return response.answer(400);
    }
    changeWhenStoreIsReady(response, std::move(edit));
}

// The definition to change is named by the body's "id", not by the path.
void TagDefinitionHandling::onUpdateTagDefinition(Web::Request const& request, Web::Response& response) {
    TagDefinitionEdit edit{TagDefinitionEdit::Kind::Update, {}, {}};
    try {
        edit.definitions.push_back(withinBounds(TagDefinitionConverter::fromJson(parseJsonBody(request.body))));
    } catch (OutOfBounds const& refused) {
        return response.answer(400, refused.what());
    } catch (std::exception const&) {
        return response.answer(400);
    }
    changeWhenStoreIsReady(response, std::move(edit));
}

void TagDefinitionHandling::onDeleteTagDefinition(Web::Request const& request, Web::Response& response) {
    changeWhenStoreIsReady(response, {TagDefinitionEdit::Kind::Remove, {}, request.pathMatch.at(1)});
}

void TagDefinitionHandling::onWebsocketConnected(Web::WebsocketConnectionPtr const& connection) {
    auto const currentValues = QueryHelper::extractQueryParameter("currentValues", connection->request().query);
    if (currentValues && *currentValues == "true") sendCurrentValues(connection);
}

// A store that does not answer, or a definition that cannot be written as
// JSON, costs this connection its initial list, never the service's loop.
void TagDefinitionHandling::sendCurrentValues(Web::WebsocketConnectionPtr const& connection) {
    std::vector<TagDefinition> definitions;
    try {
        definitions = broker->getTagDefinitionService()->getTagDefinitions();
    } catch (std::exception const&) {
        return;
    }
    for (auto const& definition : definitions) {
        try {
            connection->send(newMessage(definition).dump());
        } catch (std::exception const&) {
        }
    }
}

void TagDefinitionHandling::sendChange(std::string const& type, char const* key, nlohmann::json value) {
    std::string text;
    try {
        text = nlohmann::json{{key, std::move(value)}, {"type", type}}.dump();
    } catch (std::exception const&) {
        return;
    }
    sendToAllClients(std::move(text));
}

void TagDefinitionHandling::onTagDefinitionCreated(TagDefinition const& definition) {
    sendChange("new", "object", TagDefinitionConverter::toJson(definition));
}

void TagDefinitionHandling::onTagDefinitionUpdated(TagDefinition const& definition) {
    sendChange("update", "object", TagDefinitionConverter::toJson(definition));
}

void TagDefinitionHandling::onTagDefinitionRemoved(std::string const& id) { sendChange("delete", "id", id); }

}  // namespace OstrelIot::TagEditorWebserver
