#include "TagHandling.hpp"

#include "TagConverter.hpp"

#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/QueryHelper.hpp"
#include "ostrel/core/TagTypeConversion.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace OstrelIot::TagEditorWebserver {

std::map<std::string, ClientType, std::less<>> const TagHandling::ClientTypeStrings = {{"Cloud", ClientType::Cloud}};

TagHandling::TagHandling(std::shared_ptr<IBroker> broker, std::shared_ptr<ServiceAsioHandler> loop, Web::Router& routes,
                         Web::WebsocketRouter& websockets, ListAnswers& lists)
    : WebsocketEndpoint("^/api/tags/live?$", websockets),
      broker(std::move(broker)),
      loop(std::move(loop)),
      lists(lists) {
    routes.add("^/api/tags/?$", "GET",
               [this](Web::Request const& request, Web::Response& response) { onGetAllTags(request, response); });
    routes.add("^/api/tags/([^/]*)/?$", "PUT",
               [this](Web::Request const& request, Web::Response& response) { onPutTag(request, response); });
}

// "null" when there is no tag at all.
void TagHandling::onGetAllTags(Web::Request const&, Web::Response& response) {
    lists.answer<Tag>(
        response, [cache = broker->getTagCacheService()] { return cache->readAll(std::nullopt); },
        [](JsonText& out, Tag const& tag) { TagConverter::appendJson(out, tag); }, "null");
}

// Element i of the body goes to element i of the tag named in the path; the
// body's own "id" is required but not used.
void TagHandling::onPutTag(Web::Request const& request, Web::Response& response) {
    try {
        auto const tag = TagConverter::fromJson(parseJsonBody(request.body));
        // Each element is one write queued at every driver service: no more
        // than the largest tag holds.
        if (tag.values.size() > DefinitionBounds::MAX_ARRAY_SIZE) throw std::length_error("too many elements");
        auto const& id = request.pathMatch.at(1);
        // The owner of a tag drops a value it refuses with a line in its log
        // only: each value is checked against the tag first, and a refused
        // one refuses the whole write, rather than answering it as written.
        // Until the first definitions of this start have come the writes go
        // as asked.
        auto const* definition = definitionsKnown ? definitionsById.lookup(id) : nullptr;
        // A client's writes: the tags the system owns refuse them.
        std::vector<WriteTagRequest> requests;
        requests.reserve(tag.values.size());
        for (std::size_t i = 0; i < tag.values.size(); ++i) {
            if (definitionsKnown && refusedWriteReason(definition, i, tag.values[i].value)) {
                response.answer(400);
                return;
            }
            requests.push_back({id, tag.values[i].value, i, std::nullopt, TagWriter::Client});
        }
        broker->getTagService()->writeTags(requests);
        response.answer(200);
    } catch (std::exception const&) {
        response.answer(400);
    }
}

void TagHandling::onTagDefinitionsUpdated(TagDefinitionList const& definitions) {
    definitionsById = TagDefinitionIndex(definitions);  // the first one wins
    definitionsKnown = true;
}

bool TagHandling::isTagUpdateForClientType(TagUpdate const& update, ClientFilter clientType) const {
    if (clientType == 0) return true;
    auto const* definition = definitionsById.lookup(update.id);
    return definition != nullptr && definition->clients.contains(static_cast<ClientType>(clientType));
}

std::string TagHandling::filteredMessage(std::vector<TagUpdate> const& updates, ClientFilter clientType,
                                         TagSnapshotGuard const* snapshot) const {
    std::string text = "[";
    for (auto const& update : updates) {
        // Values of an operator session's own tags never leave that session.
        if (update.sessionId || !isTagUpdateForClientType(update, clientType)) continue;
        auto const stale = [&](TagFieldValue const& element) { return snapshot->stale(update, element); };
        if (snapshot && std::any_of(update.values.begin(), update.values.end(), stale)) {
            // Copied only where an element is stale, for a connection whose
            // values were just read.
            auto fresh = update;
            std::erase_if(fresh.values, stale);
            if (fresh.values.empty()) continue;
            if (text.size() > 1) text += ',';
            TagUpdateConverter::appendJson(text, fresh);
            continue;
        }
        if (text.size() > 1) text += ',';
        TagUpdateConverter::appendJson(text, update);
    }
    text += ']';
    return text;
}

// Connections with the same filter share one serialised message: with many
// clients the batch is written once per filter, not once per client.
void TagHandling::onTagUpdated(TagUpdateBatch const& batch) {
    if (!batch || connections().empty()) return;
    std::map<ClientFilter, std::shared_ptr<std::string const>> messages;
    auto const write = [&](ClientFilter clientType, TagSnapshotGuard const* snapshot) {
        try {
            return std::make_shared<std::string const>(filteredMessage(*batch, clientType, snapshot));
        } catch (std::exception const&) {
            // A text that is not UTF-8 cannot be written as JSON: the
            // batch is dropped for this filter, the loop goes on.
            return std::make_shared<std::string const>();
        }
    };
    for (auto const& connection : connections()) {
        auto const feed = feeds.find(connection);
        ClientFilter const clientType = feed == feeds.end() ? 0 : feed->second.clientType;
        std::shared_ptr<std::string const> message;
        if (feed != feeds.end() && feed->second.snapshot) {
            if (feed->second.snapshot->active()) {
                message = write(clientType, feed->second.snapshot.get());
            } else {
                feed->second.snapshot.reset();
            }
        }
        if (!message) {
            auto& shared = messages[clientType];
            if (!shared) shared = write(clientType, nullptr);
            message = shared;
        }
        if (!message->empty()) connection->send(message);
    }
}

void TagHandling::onWebsocketConnected(Web::WebsocketConnectionPtr const& connection) {
    auto const& query = connection->request().query;
    ClientFilter clientType = 0;
    if (auto const text = QueryHelper::extractQueryParameter("clientType", query)) {
        if (auto const known = ClientTypeStrings.find(*text); known != ClientTypeStrings.end())
            clientType = static_cast<ClientFilter>(known->second);
    }
    auto& feed = feeds[connection];
    feed.clientType = clientType;
    auto const currentValues = QueryHelper::extractQueryParameter("currentValues", query);
    if (currentValues && *currentValues == "true") sendCurrentValues(connection, feed);
}

void TagHandling::onWebsocketConnectionClosed(Web::WebsocketConnectionPtr const& connection) {
    feeds.erase(connection);
}

// A tag cache that does not answer, or a tag that cannot be written as JSON,
// costs this connection its first message, never the service's loop.
void TagHandling::sendCurrentValues(Web::WebsocketConnectionPtr const& connection, Feed& feed) {
    try {
        auto const tags = broker->getTagCacheService()->readAll(std::nullopt);
        std::vector<TagUpdate> updates;
        updates.reserve(tags.size());
        for (auto const& tag : tags) updates.push_back(TagUpdate{tag.id, tag.name, std::nullopt, tag.values});
        connection->send(filteredMessage(updates, feed.clientType));
        // What the filter let through is what the connection was sent; an
        // element's index is its place in the tag's list.
        if (!feed.snapshot) feed.snapshot = std::make_unique<TagSnapshotGuard>(loop);
        for (auto const& update : updates) {
            if (!isTagUpdateForClientType(update, feed.clientType)) continue;
            for (std::uint32_t index = 0; index < update.values.size(); ++index) {
                feed.snapshot->note(update.id, index, update.values[index].timestamp);
            }
        }
        feed.snapshot->seal();
    } catch (std::exception const&) {
    }
}

}  // namespace OstrelIot::TagEditorWebserver
