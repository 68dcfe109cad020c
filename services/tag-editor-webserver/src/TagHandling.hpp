#pragma once

#include "WebsocketEndpoint.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/web/Router.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver {

// The current tag values: the list, the write of one tag's elements, and the
// live feed "/api/tags/live" of every batch of changes, optionally only the
// tags published to one kind of client ("?clientType=Cloud").
class TagHandling : public WebsocketEndpoint {
public:
    // Query texts of the client filter, compared exactly.
    static std::map<std::string, ClientType, std::less<>> const ClientTypeStrings;

    TagHandling(std::shared_ptr<IBroker> broker, Web::Router& routes, Web::WebsocketRouter& websockets);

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
    // The batch as this filter lets it through, serialised; "[]" when
    // nothing passes.
    std::string filteredMessage(std::vector<TagUpdate> const& updates, ClientFilter clientType) const;
    void sendCurrentValues(Web::WebsocketConnectionPtr const& connection, ClientFilter clientType);

    std::shared_ptr<IBroker> broker;
    std::map<Web::WebsocketConnectionPtr, ClientFilter> clientTypes;
    TagDefinitionIndex definitionsById;
    // Whether the definitions of this start have come.
    bool definitionsKnown = false;
};

}  // namespace OstrelIot::TagEditorWebserver
