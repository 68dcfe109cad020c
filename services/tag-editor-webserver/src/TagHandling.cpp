#include "TagHandling.hpp"

#include "TagConverter.hpp"

#include "ostrel/broker/TagWriteCheck.hpp"
#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/HeapBytes.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/QueryHelper.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TagTypeConversion.hpp"
#include "ostrel/core/TagValueConverter.hpp"
#include "ostrel/core/WriteOrderBounds.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

namespace OstrelIot::TagEditorWebserver {

std::map<std::string, ClientType, std::less<>> const TagHandling::ClientTypeStrings = {{"Cloud", ClientType::Cloud}};

namespace {

// The process's budget stays as long as the host; the budget nested in it
// keeps a share of its count anyway.
ByteBudget const* processAnswers(std::shared_ptr<IBroker> const& broker) {
    auto const budgets = clientBudgetsOf(broker.get());
    return budgets ? &budgets->answers : nullptr;
}

}  // namespace

TagHandling::TagHandling(std::shared_ptr<IBroker> broker, std::shared_ptr<ServiceAsioHandler> loop, Web::Router& routes,
                         Web::WebsocketRouter& websockets, ListAnswers& lists)
    : WebsocketEndpoint("^/api/tags/live?$", websockets),
      broker(std::move(broker)),
      loop(std::move(loop)),
      lists(lists),
      heldBatchBytes(MAX_HELD_BATCH_BYTES, HELD_BATCH_BYTES_PER_CONNECTION, processAnswers(this->broker)) {
    routes.add("^/api/tags/?$", "GET",
               [this](Web::Request const& request, Web::Response& response) { onGetAllTags(request, response); });
    routes.add("^/api/tags/([^/]*)/?$", "PUT",
               [this](Web::Request const& request, Web::Response& response) { onPutTag(request, response); });
}

// "null" when there is no tag at all. Every tag as the tag cache holds it,
// in the order of the definitions, read a few elements at a time as the
// feeds read them: read in one turn, the list of a project near the element
// limit held the cache's loop, and every push to every screen behind it,
// some 300 ms, and the whole list (some 70 MB) was held besides its text.
// A tag is read and written in pieces (TagPiece): read whole and written as
// one item, a text array of 15 MB was held whole, its values and its text,
// and was one part of the answer that a connection that did not read held.
void TagHandling::onGetAllTags(Web::Request const&, Web::Response& response) {
    lists.answerInParts<TagPiece>(
        response,
        [cache = broker->getTagCacheService(), latest = latestDefinitions, cursor = TagCursor{}, open = false,
         valued = false]() mutable -> std::optional<std::vector<TagPiece>> {
            auto const ranges = nextListRanges(*latest->get(), cursor);
            if (ranges.empty()) return std::nullopt;
            return listPieces(ranges, cache->readElements(std::nullopt, ranges), open, valued);
        },
        [](JsonText& out, TagPiece const& piece) { TagConverter::appendJsonPiece(out, piece); }, "null",
        [](TagPiece const& piece) { return !piece.opens; });
}

std::size_t TagHandling::elementWeight(TagDefinition const* definition) {
    return definition && definition->type == TagType::String ? CURRENT_VALUES_TEXT_WEIGHT : 1;
}

// What a step has room for of one tag, from element `nextElement` on: the
// rest of the tag (true, and nextElement is left as it was), or a part of
// it (false, nextElement moved past it), or nothing (false) once the step
// holds `most` weighted elements; one element at least in an empty step.
bool TagHandling::takeElements(std::vector<TagElements>& ranges, std::size_t& elements, std::size_t most,
                               TagDefinition const& definition, std::uint32_t& nextElement) {
    std::size_t const weight = elementWeight(&definition);
    std::size_t const count = std::max<std::size_t>(definition.arraySize, 1);
    std::size_t const left = count > nextElement ? count - nextElement : 0;
    std::size_t room = (most - std::min(elements, most)) / weight;
    if (room == 0 && ranges.empty()) room = 1;
    if (room == 0) return false;
    if (left <= room) {
        // The rest of the tag, to its end: an entry keeps its size when its
        // definition's changes, and may hold more than it says.
        ranges.push_back({definition.id, nextElement, std::numeric_limits<std::uint32_t>::max() - nextElement});
        elements += left * weight;
        return true;
    }
    ranges.push_back({definition.id, nextElement, static_cast<std::uint32_t>(room)});
    nextElement += static_cast<std::uint32_t>(room);
    return false;
}

// The cache decides which tags it holds globally: a local definition whose
// id kept its entry from when it was global is read as well, and so the
// list is what a read of every entry gave.
std::vector<TagElements> TagHandling::nextListRanges(TagDefinitionIndex const& definitions, TagCursor& cursor) {
    auto const& list = definitions.list().items();
    // Where the last tag taken stands in the list as it is now.
    std::size_t next = 0;
    if (cursor.lastTag) {
        if (auto const* last = definitions.lookup(*cursor.lastTag)) {
            next = static_cast<std::size_t>(last - list.data()) + (cursor.nextElement == 0 ? 1 : 0);
        } else {
            next = std::min(cursor.place, list.size());
            cursor.nextElement = 0;
        }
    }
    std::vector<TagElements> ranges;
    std::size_t elements = 0;
    for (; next < list.size(); ++next, cursor.nextElement = 0) {
        auto const& definition = list[next];
        // Of a repeated id the first definition counts, as in the cache.
        if (definitions.lookup(definition.id) != &definition) continue;
        auto const before = ranges.size();
        bool const whole = takeElements(ranges, elements, CURRENT_VALUES_ELEMENTS, definition, cursor.nextElement);
        if (ranges.size() > before) {
            cursor.lastTag = definition.id;
            cursor.place = next;
        }
        if (!whole) break;
    }
    return ranges;
}

std::vector<TagElements> TagHandling::nextRanges(TagDefinitionIndex const& definitions, TagCursor& cursor,
                                                 std::size_t most, std::int32_t clientType) {
    auto next = definitions.begin();
    if (cursor.lastTag) {
        // A tag taken in part goes on where it was, unless it is gone.
        next = cursor.nextElement != 0 ? definitions.find(*cursor.lastTag) : definitions.end();
        if (next == definitions.end()) {
            next = definitions.after(*cursor.lastTag);
            cursor.nextElement = 0;
        }
    }
    std::vector<TagElements> ranges;
    std::size_t elements = 0;
    for (; next != definitions.end(); ++next, cursor.nextElement = 0) {
        auto const& definition = next->second;
        if (clientType != 0 && !definition.clients.contains(static_cast<ClientType>(clientType))) {
            cursor.lastTag = next->first;
            continue;
        }
        auto const before = ranges.size();
        bool const whole = takeElements(ranges, elements, most, definition, cursor.nextElement);
        if (ranges.size() > before) cursor.lastTag = next->first;
        if (!whole) break;
    }
    return ranges;
}

namespace {

// What a PUT of tag values answers when a value is taken but changed on its
// way: the elements so held, each with the value the tag will show and
// what held it ("highest", "lowest" end of the range; "rounded" to the
// whole number the device type holds). A value sent as written has no
// body.
struct PutOrder {
    std::vector<WriteTagRequest> requests;
    std::string heldAnswer;
};

nlohmann::json heldElementJson(std::size_t index, HeldWrite const& held) {
    // State 2 marks a value held at the bottom of the range, 3 at the top;
    // OK one only rounded.
    auto const state = static_cast<std::int32_t>(held.state);
    return {{"held", state == 2   ? "lowest"
                     : state == 3 ? "highest"
                                  : "rounded"},
            {"index", index},
            {"value", TagValueConverter::toJson(held.value)}};
}

}  // namespace

// Element i of the body goes to element i of the tag named in the path; the
// body's own "id" is required but not used. The body is read and each value
// checked on `lists`, off the loop, against the definitions as they were
// when the request came; the writes leave from the loop in the order of the
// requests. An order the tag cache's queue could never take is 400 with the
// bound; one that a full queue (the cache's, a driver's) refuses now is 503,
// and so is one whose texts the tag cache has no room for now: nothing of it
// is written.
void TagHandling::onPutTag(Web::Request const& request, Web::Response& response) {
    lists.change<PutOrder>(
        request, response,
        [id = request.pathMatch.at(1), definitions = definitionsKnown ? definitionsById : nullptr,
         tags = broker->getTagService()](std::string const& body) {
            auto tag = TagConverter::fromJson(parseJsonBody(body));
            // Each element is one write queued at every driver service: no
            // more than the largest tag holds.
            if (tag.values.size() > DefinitionBounds::MAX_ARRAY_SIZE) throw std::length_error("too many elements");
            // The owner of a tag drops a value it refuses with a line in its
            // log only: each value is checked against the tag first, and a
            // refused one refuses the whole write, rather than answering it
            // as written. Until the first definitions of this start have
            // come the writes go as asked.
            auto const* definition = definitions ? definitions->lookup(id) : nullptr;
            // A client's writes: the tags the system owns refuse them.
            PutOrder order;
            auto& requests = order.requests;
            requests.reserve(tag.values.size());
            nlohmann::json held;
            for (std::size_t i = 0; i < tag.values.size(); ++i) {
                requests.push_back({id, std::move(tag.values[i].value), i, std::nullopt, TagWriter::Client});
                // The editor writes outside any operator session: a
                // session-local tag has nowhere to take its value. A value
                // its device cannot hold, or an input's, is refused by the
                // tag's driver with the same reason.
                if (!definitions) continue;
                auto verdict = clientWriteVerdict(*tags, definition, requests.back());
                if (verdict.refused) {
                    throw ListAnswers::Refused("tag not written: " +
                                               tagRefusal(definition, requests.back(), *verdict.refused));
                }
                if (verdict.held) held.push_back(heldElementJson(i, *verdict.held));
            }
            if (auto reason = WriteOrderBounds::fault(requests); !reason.empty()) {
                throw ListAnswers::Refused("tag not written: " + reason);
            }
            if (!held.is_null()) order.heldAnswer = nlohmann::json{{"id", id}, {"values", std::move(held)}}.dump();
            return order;
        },
        [broker = broker](PutOrder& order, Web::Response::Later const& later) {
            Web::Response answer;
            try {
                if (broker->getTagService()->writeTags(order.requests)) {
                    if (order.heldAnswer.empty()) {
                        answer.answer(200);
                    } else {
                        answer.answerJson(200, std::move(order.heldAnswer));
                    }
                } else {
                    answer.refuse(503, WriteOrderBounds::NO_ROOM_NOW);
                }
            } catch (std::exception const& error) {
                answer.refuse(400, "tag not written: " + cutForLog(error.what()));
            }
            later(std::move(answer));
        });
}

void TagHandling::onTagDefinitionsUpdated(TagDefinitionList const& definitions) {
    definitionsById = std::make_shared<TagDefinitionIndex const>(definitions);  // the first one wins
    latestDefinitions->set(definitionsById);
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
    // Counted once per batch, for the first feed that holds it.
    std::optional<std::size_t> bytes;
    for (auto const& connection : connections()) {
        auto const feed = feeds.find(connection);
        if (feed != feeds.end() && feed->second.holding()) {
            if (!bytes) bytes = heldBytesOf(*batch);
            if (!hold(feed->second, batch, *bytes)) overrun.push_back(connection);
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
    for (auto const& connection : overrun) readAgain(connection, batch);
}

std::size_t TagHandling::heldBytesOf(std::vector<TagUpdate> const& batch) {
    std::size_t bytes =
        sharedObjectBytes<std::vector<TagUpdate>>() + heapBlockBytes(batch.capacity() * sizeof(TagUpdate));
    for (auto const& update : batch) {
        bytes += heapBytes(update.id) + heapBytes(update.name) +
                 heapBlockBytes(update.values.capacity() * sizeof(TagFieldValue));
        for (auto const& element : update.values) {
            if (element.value.isText()) bytes += heapBytes(element.value.get<std::string>());
        }
    }
    return bytes;
}

bool TagHandling::hold(Feed& feed, TagUpdateBatch const& batch, std::size_t bytes) {
    if (feed.held.size() >= MAX_HELD_BATCHES) return false;
    // The feed's own place in its list counts with the batch.
    bytes += sizeof(TagUpdateBatch);
    if (!heldBatchBytes.hold(feed.holder, bytes)) return false;
    feed.heldBytes += bytes;
    feed.held.push_back(batch);
    return true;
}

void TagHandling::release(Feed& feed) {
    heldBatchBytes.release(feed.holder, std::exchange(feed.heldBytes, 0));
    feed.held = {};
}

// The values read again are newer than every batch let go, for each tag
// read: that keeps all the client must see only where each passing update
// names a tag of the project as it is now; a tag the feed would not read
// again would keep the value that the batch changed.
void TagHandling::readAgain(Web::WebsocketConnectionPtr const& connection, TagUpdateBatch const& batch) {
    auto const found = feeds.find(connection);
    if (found == feeds.end()) return;
    auto& feed = found->second;
    auto const known = [&](TagUpdateBatch const& updates) {
        return std::all_of(updates->begin(), updates->end(), [&](TagUpdate const& update) {
            return update.sessionId || !isTagUpdateForClientType(*definitionsById, update, feed.clientType) ||
                   definitionsById->lookup(update.id) != nullptr;
        });
    };
    bool const keepsAll = definitionsKnown && known(batch) && std::all_of(feed.held.begin(), feed.held.end(), known);
    release(feed);
    if (!keepsAll) return connection->close(1013, "too many changes while reading the values");
    // The step on its way (a read on the worker, or the next message of the
    // tags read) goes on from the first tag.
    feed.valuesToSend = true;
    feed.values = {};
    feed.read = {};
    feed.readTag = feed.readElement = 0;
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
    feed.holder = std::to_string(++feedsOpened);
    auto const currentValues = QueryHelper::extractQueryParameter("currentValues", query);
    if (currentValues && *currentValues == "true") {
        feed.valuesToSend = true;
        sendCurrentValues(connection);
    }
}

void TagHandling::onWebsocketConnectionClosed(Web::WebsocketConnectionPtr const& connection) {
    auto const found = feeds.find(connection);
    if (found == feeds.end()) return;
    release(found->second);
    feeds.erase(found);
}

namespace {

// The end of the elements from first on that go into one message with room
// to spare: a few hundred numbers, or texts up to about a message's size.
std::size_t pieceEnd(std::span<TagFieldValue const> values, std::size_t first) {
    std::size_t bytes = 0, last = first;
    while (last < values.size() && last - first < TagHandling::CURRENT_VALUES_PIECE &&
           bytes < TagHandling::CURRENT_VALUES_SLICE_BYTES / 2) {
        auto const& value = values[last++].value;
        bytes += 48 + (value.isText() ? value.get<std::string>().size() : 0);
    }
    return last;
}

}  // namespace

// The tags read for `ranges` (the ranges of nextListRanges, in order; a tag
// the cache left out has none) as pieces of about a message's values each,
// the values moved, not copied. `open`: a tag's object was begun and not
// yet closed, `valued`: with elements; both carry over from one step to the
// next. A tag's last range closes its object, whatever the cache gave for
// it, so that the list stays one JSON array when an entry shrinks or goes
// between two steps.
std::vector<TagPiece> TagHandling::listPieces(std::vector<TagElements> const& ranges, std::vector<Tag> tags, bool& open,
                                              bool& valued) {
    std::vector<TagPiece> pieces;
    auto tag = tags.begin();
    for (auto const& range : ranges) {
        bool const ends = std::uint64_t{range.first} + range.count == std::numeric_limits<std::uint32_t>::max();
        auto const before = pieces.size();
        if (tag != tags.end() && tag->id == range.id) {
            auto& values = tag->values;
            std::size_t at = 0;
            // A tag the cache gives without elements is still written.
            do {
                auto const last = pieceEnd(values, at);
                TagPiece piece;
                piece.opens = !open;
                piece.follows = valued;
                piece.closes = false;
                if (piece.opens) {
                    piece.id = tag->id;
                    piece.name = tag->name;
                }
                piece.values.assign(std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(at)),
                                    std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(last)));
                open = true;
                valued = valued || last > at;
                pieces.push_back(std::move(piece));
                at = last;
            } while (at < values.size());
            *tag = Tag{};
            ++tag;
        }
        if (ends && open) {
            if (pieces.size() == before) {
                TagPiece end;
                end.opens = false;
                end.follows = valued;
                pieces.push_back(std::move(end));
            }
            pieces.back().closes = true;
            open = valued = false;
        }
    }
    return pieces;
}

void TagHandling::scheduleCurrentValues(Web::WebsocketConnectionPtr const& connection, bool now) {
    auto step = [this](Web::WebsocketConnectionPtr const& ready) { sendCurrentValues(ready); };
    if (now) return FeedSteps::schedule(*loop, lifeToken, connection, std::move(step));
    FeedSteps::whenRoom(*loop, lifeToken, connection, std::move(step));
}

// One step at a time: the loop picks the next tags, the lists' worker reads
// them (the tag cache may be busy for seconds with a large project), the
// loop sends them a message per step. The batches that reach the loop
// meanwhile are held for the connection and follow the values.
void TagHandling::sendCurrentValues(Web::WebsocketConnectionPtr const& connection) {
    auto const found = feeds.find(connection);
    if (found == feeds.end() || !found->second.valuesToSend || found->second.reading) return;
    auto& feed = found->second;
    // Sent only once the messages sent before have room: a client that does
    // not read holds no more than that, whatever the project holds.
    if (!FeedSteps::hasRoom(*connection)) return scheduleCurrentValues(connection, false);
    if (!feed.read.empty()) {
        auto message = nextValuesMessage(feed);
        if (!message.empty()) {
            connection->send(std::move(message));
            feed.sentValues = true;
        }
        if (feed.readTag == feed.read.size()) {
            feed.read = {};
            feed.readTag = 0;
            sendHeld(*connection, feed);
        }
        // The loop serves everyone else between two steps.
        return scheduleCurrentValues(connection, true);
    }
    auto ranges = nextRanges(*definitionsById, feed.values, FEED_STEP_ELEMENTS, feed.clientType);
    if (ranges.empty()) {
        // A client waits for its first message: without any value it is "[]".
        if (!feed.sentValues) connection->send(std::string("[]"));
        feed.valuesToSend = false;
        return;
    }
    feed.reading = true;
    lists.post([this, cache = broker->getTagCacheService(), ranges = std::move(ranges), loop = loop,
                alive = std::weak_ptr<int>(lifeToken),
                weak = std::weak_ptr(connection)](Web::AnswerWorker::Stopping const& stopping) {
        auto tags = std::make_shared<std::vector<Tag>>();
        // A tag cache that does not answer costs this connection those values.
        try {
            *tags = cache->readElements(std::nullopt, ranges);
        } catch (std::exception const&) {
        }
        if (stopping) return;
        loop->callInContext([this, alive, weak, tags] {
            auto const connection = weak.lock();
            if (alive.expired() || !connection) return;
            valuesRead(connection, std::move(*tags));
        });
    });
}

// An element that cannot be written as JSON costs this connection the
// values written with it, never the others. Each tag is let go once written.
std::string TagHandling::nextValuesMessage(Feed& feed) {
    std::string message, piece;
    while (feed.readTag < feed.read.size()) {
        auto& tag = feed.read[feed.readTag];
        std::span<TagFieldValue const> const values(tag.values);
        // A tag without elements is written once, with "values": null.
        auto const last = pieceEnd(values, feed.readElement);
        piece.clear();
        try {
            TagUpdateConverter::appendJson(piece, TagUpdate{tag.id, tag.name, std::nullopt, {}},
                                           values.subspan(feed.readElement, last - feed.readElement));
        } catch (std::exception const&) {
            // A text that is not UTF-8 cannot be written as JSON.
            piece.clear();
        }
        // The piece that does not fit begins the next message.
        if (!message.empty() && message.size() + piece.size() >= CURRENT_VALUES_SLICE_BYTES) break;
        feed.readElement = last;
        if (last >= values.size()) {
            tag = Tag{};
            ++feed.readTag;
            feed.readElement = 0;
        }
        if (piece.empty()) continue;
        message += message.empty() ? '[' : ',';
        message += piece;
    }
    if (!message.empty()) message += ']';
    return message;
}

// Back on the loop. What the filter let through is what the connection is
// sent, each element with its own index.
void TagHandling::valuesRead(Web::WebsocketConnectionPtr const& connection, std::vector<Tag> tags) {
    auto const found = feeds.find(connection);
    if (found == feeds.end()) return;
    auto& feed = found->second;
    feed.reading = false;
    if (!feed.snapshot) feed.snapshot = std::make_unique<TagSnapshotGuard>(loop);
    for (auto const& tag : tags) {
        for (auto const& value : tag.values) feed.snapshot->note(tag.id, value.index, value.timestamp);
    }
    feed.read = std::move(tags);
    feed.readTag = feed.readElement = 0;
    if (feed.read.empty()) sendHeld(*connection, feed);
    sendCurrentValues(connection);
}

// The snapshot's marker is posted only now, behind the batches that wait in
// the loop's queue, so that it guards the held ones too.
void TagHandling::sendHeld(Web::WebsocketConnection& connection, Feed& feed) {
    if (feed.snapshot) feed.snapshot->seal();
    auto const held = feed.held;
    release(feed);
    for (auto const& batch : held) {
        try {
            connection.send(filteredMessage(*batch, feed.clientType, *definitionsById, feed.snapshot.get()));
        } catch (std::exception const&) {
            // Not UTF-8: this batch is dropped for the connection.
        }
    }
}

}  // namespace OstrelIot::TagEditorWebserver
