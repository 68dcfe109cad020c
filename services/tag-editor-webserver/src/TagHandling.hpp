#pragma once

#include "ListAnswers.hpp"
#include "WebsocketEndpoint.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/TagSnapshotGuard.hpp"
#include "ostrel/web/Router.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver {

// The current tag values: the list, the write of one tag's elements, and the
// live feed "/api/tags/live" of every batch of changes, optionally only the
// tags published to one kind of client ("?clientType=Cloud").
//
// The current values a connection asks for ("?currentValues=true") are
// newer than the batches published before and still waiting in the loop's
// queue: until those have passed, the connection gets its own messages
// without their older elements, which would otherwise follow its first
// values and stay until the tag changes again.
class TagHandling : public WebsocketEndpoint {
public:
    // Query texts of the client filter, compared exactly.
    static std::map<std::string, ClientType, std::less<>> const ClientTypeStrings;

    // The list of every tag is built on `lists`.
    TagHandling(std::shared_ptr<IBroker> broker, std::shared_ptr<ServiceAsioHandler> loop, Web::Router& routes,
                Web::WebsocketRouter& websockets, ListAnswers& lists);

    void onTagUpdated(TagUpdateBatch const& batch);
    void onTagDefinitionsUpdated(TagDefinitionList const& definitions);

protected:
    void onWebsocketConnected(Web::WebsocketConnectionPtr const& connection) override;
    void onWebsocketConnectionClosed(Web::WebsocketConnectionPtr const& connection) override;

private:
    // 0: no filter.
    using ClientFilter = std::int32_t;

    void onGetAllTags(Web::Request const& request, Web::Response& response);
    void onPutTag(Web::Request const& request, Web::Response& response);
    bool isTagUpdateForClientType(TagUpdate const& update, ClientFilter clientType) const;
    // A connection's filter, and the snapshot of its current values while
    // the batches queued before them pass.
    struct Feed {
        ClientFilter clientType = 0;
        std::unique_ptr<TagSnapshotGuard> snapshot;
    };

    // The batch as this filter lets it through, without the elements stale
    // for the snapshot, serialised; "[]" when nothing passes.
    std::string filteredMessage(std::vector<TagUpdate> const& updates, ClientFilter clientType,
                                TagSnapshotGuard const* snapshot = nullptr) const;
    void sendCurrentValues(Web::WebsocketConnectionPtr const& connection, Feed& feed);

    std::shared_ptr<IBroker> broker;
    std::shared_ptr<ServiceAsioHandler> loop;
    ListAnswers& lists;
    std::map<Web::WebsocketConnectionPtr, Feed> feeds;
    TagDefinitionIndex definitionsById;
    // Whether the definitions of this start have come.
    bool definitionsKnown = false;
};

}  // namespace OstrelIot::TagEditorWebserver
