#pragma once

#include "ChangeResponse.hpp"
#include "FeedSteps.hpp"
#include "ListAnswers.hpp"
#include "WebsocketEndpoint.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/ITagDefinitionService.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/web/Router.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver {

// The tag definitions of the running project: list, create (one or many),
// change and remove through the tag definition store, and the feed
// "/api/tagDefinitions/updates" of every single change.
//
// The definitions a connection asks for on connect ("?currentValues=true")
// are the store's list as it is when the lists' thread reads it, one "new"
// message each in id order, sent in steps (FeedSteps): a project's
// definitions can be tens of MB. The changes that come meanwhile wait for
// them on that connection and follow them in their order.
class TagDefinitionHandling : public WebsocketEndpoint {
public:
    // Changes held for a connection while its definitions are sent, in
    // count and in bytes (a message is shared with the other connections,
    // but a connection that does not read would hold every change to come).
    // Past either the connection is closed rather than shown definitions
    // that a dropped change would leave stale.
    static constexpr std::size_t MAX_HELD_CHANGES = 1024;
    static constexpr std::size_t MAX_HELD_CHANGE_BYTES = 8 * 1024 * 1024;

    // The loop is the one the routes run on.
    // The list of every definition is built on `lists`.
    TagDefinitionHandling(std::shared_ptr<IBroker> broker, std::shared_ptr<ServiceAsioHandler> loop,
                          Web::Router& routes, Web::WebsocketRouter& websockets, ListAnswers& lists);

    void onTagDefinitionCreated(TagDefinition const& definition);
    void onTagDefinitionUpdated(TagDefinition const& definition);
    void onTagDefinitionRemoved(std::string const& id);

protected:
    void onWebsocketConnected(Web::WebsocketConnectionPtr const& connection) override;
    void onWebsocketConnectionClosed(Web::WebsocketConnectionPtr const& connection) override;

private:
    void onGetAllTagDefinitions(Web::Request const& request, Web::Response& response);
    void onCreateTagDefinition(Web::Request const& request, Web::Response& response);
    void onUpdateTagDefinition(Web::Request const& request, Web::Response& response);
    void onDeleteTagDefinition(Web::Request const& request, Web::Response& response);
    // The change that read(body) makes of the request, read on `lists`, off
    // the loop, in the order of the requests.
    void change(Web::Request const& request, Web::Response& response,
                std::function<TagDefinitionEdit(std::string const&)> read);
    // Hands the change to the store once it takes changes, and answers when
    // the store has it on disk: 400 refused, 500 not saved.
    // `list` answers a created list (ListAnswers::answerLater).
    void changeWhenStoreIsReady(Web::Response::Later const& answer, TagDefinitionEdit edit,
                                ListAnswer<TagDefinition> list);
    // A connection still being sent its definitions.
    struct Feed {
        // Null while the lists' thread reads it.
        std::shared_ptr<TagDefinitionIndex const> definitions;
        TagDefinitionIndex::const_iterator next;
        std::vector<std::shared_ptr<std::string const>> held;
        std::size_t heldBytes = 0;
    };
    // The next step of the connection's definitions, or, once all are sent,
    // the changes held meanwhile.
    void sendCurrentValues(Web::WebsocketConnectionPtr const& connection);
    void sendChange(std::string const& type, char const* key, nlohmann::json value);
    // The definition, or ListAnswers::Refused after a warning that names it and the
    // bound it passes: the answer's body names the field and the bound, as
    // the front end shows it (no text of the body in it).
    static TagDefinition const& withinBounds(TagDefinition const& definition, LogRepeatLimiter& refused);

    std::shared_ptr<IBroker> broker;
    std::shared_ptr<ServiceAsioHandler> loop;
    ListAnswers& lists;
    std::map<Web::WebsocketConnectionPtr, Feed> feeds;
    // The index of the last list read, on the lists' thread only: the
    // connections that ask while the list stays the same share it.
    std::shared_ptr<std::shared_ptr<TagDefinitionIndex const>> const lastRead =
        std::make_shared<std::shared_ptr<TagDefinitionIndex const>>();
    // A step posted for a connection finds this gone with the handler.
    std::shared_ptr<int> const lifeToken = std::make_shared<int>(0);
    // Any client can send refused definitions at will. Used on the lists'
    // thread, where the bodies are read.
    std::shared_ptr<LogRepeatLimiter> const refusedLines = std::make_shared<LogRepeatLimiter>();
};

}  // namespace OstrelIot::TagEditorWebserver
