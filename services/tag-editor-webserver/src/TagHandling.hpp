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
// The current values a connection asks for ("?currentValues=true") are as
// large as the project: they are read and written on the lists' worker, and
// the batches that reach the loop meanwhile are held for that connection
// until its values have gone out. Those values are newer than the batches
// published before and still waiting (held, or in the loop's queue): until
// those have passed, the connection gets its own messages without their
// older elements, which would otherwise follow its first values and stay
// until the tag changes again.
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
    static bool isTagUpdateForClientType(TagDefinitionIndex const& definitions, TagUpdate const& update,
                                         ClientFilter clientType);
    // A connection's filter, the batches held for it while its current
    // values are read, and their snapshot while the batches queued before
    // them pass.
    struct Feed {
        ClientFilter clientType = 0;
        bool readingValues = false;
        std::vector<TagUpdateBatch> held;
        std::unique_ptr<TagSnapshotGuard> snapshot;
    };
    // Batches held for a connection whose current values are being read: a
    // reading takes seconds at most, and far fewer batches come meanwhile.
    // Past it the connection is closed rather than shown values that a
    // dropped batch would leave stale.
    static constexpr std::size_t MAX_HELD_BATCHES = 1024;

    // The batch as this filter lets it through, without the elements stale
    // for the snapshot, serialised; "[]" when nothing passes.
    static std::string filteredMessage(std::vector<TagUpdate> const& updates, ClientFilter clientType,
                                       TagDefinitionIndex const& definitions,
                                       TagSnapshotGuard const* snapshot = nullptr);
    void readCurrentValues(Web::WebsocketConnectionPtr const& connection, Feed& feed);
    void sendCurrentValues(Web::WebsocketConnectionPtr const& connection, std::vector<TagUpdate> const& values,
                           std::shared_ptr<std::string const> const& message);

    std::shared_ptr<IBroker> broker;
    std::shared_ptr<ServiceAsioHandler> loop;
    ListAnswers& lists;
    std::map<Web::WebsocketConnectionPtr, Feed> feeds;
    // Shared with the readings of current values under way.
    std::shared_ptr<TagDefinitionIndex const> definitionsById = std::make_shared<TagDefinitionIndex const>();
    // Whether the definitions of this start have come.
    bool definitionsKnown = false;
    // Work of the lists' worker that comes back to the loop finds this gone
    // once the handler is.
    std::shared_ptr<int> const alive = std::make_shared<int>(0);
};

}  // namespace OstrelIot::TagEditorWebserver
