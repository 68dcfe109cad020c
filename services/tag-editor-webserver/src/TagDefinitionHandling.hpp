#pragma once

#include "ListAnswers.hpp"
#include "WebsocketEndpoint.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/ITagDefinitionService.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/web/Router.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace OstrelIot::TagEditorWebserver {

// The tag definitions of the running project: list, create (one or many),
// change and remove through the tag definition store, and the feed
// "/api/tagDefinitions/updates" of every single change.
class TagDefinitionHandling : public WebsocketEndpoint {
public:
    // The loop is the one the routes run on.
    // The list of every definition is built on `lists`.
    TagDefinitionHandling(std::shared_ptr<IBroker> broker, std::shared_ptr<ServiceAsioHandler> loop,
                          Web::Router& routes, Web::WebsocketRouter& websockets, ListAnswers& lists);

    void onTagDefinitionCreated(TagDefinition const& definition);
    void onTagDefinitionUpdated(TagDefinition const& definition);
    void onTagDefinitionRemoved(std::string const& id);

protected:
    void onWebsocketConnected(Web::WebsocketConnectionPtr const& connection) override;

private:
    void onGetAllTagDefinitions(Web::Request const& request, Web::Response& response);
    void onCreateTagDefinition(Web::Request const& request, Web::Response& response);
    void onUpdateTagDefinition(Web::Request const& request, Web::Response& response);
    void onDeleteTagDefinition(Web::Request const& request, Web::Response& response);
    // Hands the change to the store once it takes changes, and answers when
    // the store has it on disk: 400 refused, 500 not saved.
    void changeWhenStoreIsReady(Web::Response& response, TagDefinitionEdit edit);
    void sendCurrentValues(Web::WebsocketConnectionPtr const& connection);
    void sendChange(std::string const& type, char const* key, nlohmann::json value);
    // A definition past a bound: the answer's body names the field and the
    // bound, as the front end shows it (no text of the body in it).
    struct OutOfBounds : std::invalid_argument {
        using std::invalid_argument::invalid_argument;
    };
    // The definition, or OutOfBounds after a warning that names it and the
    // bound it passes.
    TagDefinition const& withinBounds(TagDefinition const& definition);

    std::shared_ptr<IBroker> broker;
    std::shared_ptr<ServiceAsioHandler> loop;
    ListAnswers& lists;
    // Any client can send refused definitions at will.
    LogRepeatLimiter refusedLines;
};

}  // namespace OstrelIot::TagEditorWebserver
