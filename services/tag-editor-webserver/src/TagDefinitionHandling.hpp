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
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace OstrelIot::TagEditorWebserver {

// The tag definitions of the running project: list, create (one or many),
// change and remove through the tag definition store, and the feed
// "/api/tagDefinitions/updates" of every single change.
//
// The definitions a connection asks for on connect ("?currentValues=true")
// are sent one "new" message each in id order, in steps (FeedSteps): a
// project's definitions can be tens of MB. A connection holds no list of
// its own meanwhile, only the id of the last definition sent: each step
// reads the store's list as it is then, on the lists' thread, from the
// definition after that one. (A list kept per connection from its connect
// on was a whole project's definitions for each connection that came
// between two changes and read slowly or not at all.) A change to a
// definition already sent goes to the connection at once; one to a
// definition still to come is in the list a later step reads; the changes
// that come while a step is read wait for it and follow it.
class TagDefinitionHandling : public WebsocketEndpoint {
public:
    // Changes held for a connection while a step of its definitions is
    // read, in count and in bytes (a message is shared with the other
    // connections). Past either the connection is closed rather than shown
    // definitions that a dropped change would leave stale.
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
        // The id of the last definition sent; none before the first.
        std::optional<std::string> lastSent;
        // A step is being read on the lists' thread.
        bool reading = false;
        // The changes that came meanwhile, each with its definition's id.
        std::vector<std::pair<std::string, std::shared_ptr<std::string const>>> held;
        std::size_t heldBytes = 0;
    };
    // The next step of the connection's definitions, read on the lists'
    // thread once the connection has room for it.
    void readStep(Web::WebsocketConnectionPtr const& connection);
    // Sends a step read (its messages, the id of its last definition, and
    // whether it reached the list's end) with the changes held meanwhile
    // that it passed, and asks for the next.
    void sendStep(Web::WebsocketConnectionPtr const& connection, std::vector<std::string> messages,
                  std::optional<std::string> last, bool end);
    void sendChange(std::string const& type, char const* key, nlohmann::json value, std::string const& id);
    // The definition, or ListAnswers::Refused after a warning that names it and the
    // bound it passes: the answer's body names the field and the bound, as
    // the front end shows it (no text of the body in it).
    static TagDefinition const& withinBounds(TagDefinition const& definition, LogRepeatLimiter& refused);
    // The definition when it keeps to the bounds and its driver does not
    // refuse it as defined (ITagDefinitionCheck), else ListAnswers::Refused.
    static TagDefinition const& accepted(TagDefinition const& definition, ITagService* tags,
                                         LogRepeatLimiter& refused);

    std::shared_ptr<IBroker> broker;
    std::shared_ptr<ServiceAsioHandler> loop;
    ListAnswers& lists;
    std::map<Web::WebsocketConnectionPtr, Feed> feeds;
    // A step posted for a connection finds this gone with the handler.
    std::shared_ptr<int> const lifeToken = std::make_shared<int>(0);
    // Any client can send refused definitions at will. Used on the lists'
    // thread, where the bodies are read.
    std::shared_ptr<LogRepeatLimiter> const refusedLines = std::make_shared<LogRepeatLimiter>();
};

}  // namespace OstrelIot::TagEditorWebserver
