#include "TagHandling.hpp"

#include "TagConverter.hpp"

#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/QueryHelper.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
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
        auto const* definition = definitionsKnown ? definitionsById->lookup(id) : nullptr;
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
    definitionsById = std::make_shared<TagDefinitionIndex const>(definitions);  // the first one wins
    definitionsKnown = true;
}

bool TagHandling::isTagUpdateForClientType(TagDefinitionIndex const& definitions, TagUpdate const& update,
                                           ClientFilter clientType) {
    if (clientType == 0) return true;
    auto const* definition = definitions.lookup(update.id);
    return definition != nullptr && definition->clients.contains(static_cast<ClientType>(clientType));
}

std::string TagHandling::filteredMessage(std::vector<TagUpdate> const& updates, ClientFilter clientType,
                                         TagDefinitionIndex const& definitions, TagSnapshotGuard const* snapshot) {
    std::string text = "[";
    for (auto const& update : updates) {
        // Values of an operator session's own tags never leave that session.
        if (update.sessionId || !isTagUpdateForClientType(definitions, update, clientType)) continue;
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
            return std::make_shared<std::string const>(filteredMessage(*batch, clientType, *definitionsById, snapshot));
        } catch (std::exception const&) {
            // A text that is not UTF-8 cannot be written as JSON: the
            // batch is dropped for this filter, the loop goes on.
            return std::make_shared<std::string const>();
        }
    };
    std::vector<Web::WebsocketConnectionPtr> overrun;
    for (auto const& connection : connections()) {
        auto const feed = feeds.find(connection);
        if (feed != feeds.end() && feed->second.readingValues) {
            if (feed->second.held.size() >= MAX_HELD_BATCHES) {
                overrun.push_back(connection);
            } else {
                feed->second.held.push_back(batch);
            }
            continue;
        }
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
    // Closing may call back into the set of connections.
    for (auto const& connection : overrun) connection->close(1013, "too many changes while reading the values");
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
    if (currentValues && *currentValues == "true") readCurrentValues(connection, feed);
}

void TagHandling::onWebsocketConnectionClosed(Web::WebsocketConnectionPtr const& connection) {
    feeds.erase(connection);
}

// A tag cache that does not answer, or a tag that cannot be written as JSON,
// costs this connection its first message, never the service's loop: the
// values are read and written on the lists' worker.
void TagHandling::readCurrentValues(Web::WebsocketConnectionPtr const& connection, Feed& feed) {
    feed.readingValues = true;
    lists.post(
        [this, cache = broker->getTagCacheService(), definitions = definitionsById, clientType = feed.clientType,
         loop = loop, alive = std::weak_ptr<int>(alive),
         weak = std::weak_ptr<Web::WebsocketConnection>(connection)](Web::AnswerWorker::Stopping const& stopping) {
            auto values = std::make_shared<std::vector<TagUpdate>>();
            std::shared_ptr<std::string const> message;
            try {
                auto tags = cache->readAll(std::nullopt);
                if (stopping) return;
                values->reserve(tags.size());
                for (auto& tag : tags) {
                    values->push_back(
                        TagUpdate{std::move(tag.id), std::move(tag.name), std::nullopt, std::move(tag.values)});
                }
                message = std::make_shared<std::string const>(filteredMessage(*values, clientType, *definitions));
            } catch (std::exception const&) {
                values->clear();
            }
            loop->callInContext([this, alive, weak, values, message] {
                auto const connection = weak.lock();
                if (alive.expired() || !connection) return;
                sendCurrentValues(connection, *values, message);
            });
        });
}

// Back on the loop: the values, then the batches held meanwhile without
// their elements older than the values.
void TagHandling::sendCurrentValues(Web::WebsocketConnectionPtr const& connection, std::vector<TagUpdate> const& values,
                                    std::shared_ptr<std::string const> const& message) {
    auto const found = feeds.find(connection);
    if (found == feeds.end() || !found->second.readingValues) return;
    auto& feed = found->second;
    feed.readingValues = false;
    auto const held = std::move(feed.held);
    feed.held = {};
    if (message) {
        connection->send(message);
        // What the filter let through is what the connection was sent; an
        // element's index is its place in the tag's list.
        if (!feed.snapshot) feed.snapshot = std::make_unique<TagSnapshotGuard>(loop);
        for (auto const& update : values) {
            if (!isTagUpdateForClientType(*definitionsById, update, feed.clientType)) continue;
            for (std::uint32_t index = 0; index < update.values.size(); ++index) {
                feed.snapshot->note(update.id, index, update.values[index].timestamp);
            }
        }
        feed.snapshot->seal();
    }
    for (auto const& batch : held) {
        try {
            connection->send(filteredMessage(*batch, feed.clientType, *definitionsById, feed.snapshot.get()));
        } catch (std::exception const&) {
            // Not UTF-8: this batch is dropped for the connection.
        }
    }
}

}  // namespace OstrelIot::TagEditorWebserver
