#include "TagHandling.hpp"

#include "ostrel/broker/TagWriteCheck.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/StatedNumber.hpp"
#include "ostrel/core/TagElements.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/TagTypeConversion.hpp"
#include "ostrel/core/TagValueConverter.hpp"
#include "ostrel/core/WriteOrderBounds.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace OstrelIot::TessalWebserver {

namespace {

// The elements a screen shows as ranges: the tag cache copies those, not
// the tags they belong to (one element of a 65,536-element array was the
// whole array).
std::vector<TagElements> rangesOf(std::vector<std::pair<std::string, std::uint32_t>> const& elements) {
    return elementRanges(elements);
}

std::vector<TagElements> rangesOf(Registrations const& registrations) {
    std::vector<TagElements> ranges;
    std::vector<std::uint32_t> list;
    for (auto const& [id, indexes] : registrations.indexes) {
        list.clear();
        for (std::uint32_t bit = 0; bit < 64; ++bit) {
            if (((indexes.low >> bit) & 1U) != 0) list.push_back(bit);
        }
        if (indexes.high) list.insert(list.end(), indexes.high->begin(), indexes.high->end());
        appendElementRanges(ranges, id, list);
    }
    return ranges;
}

}  // namespace

TagHandling::TagHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                         std::shared_ptr<SessionManagement> sessionManagement, bool immediateWriteTagResponse,
                         Post post, PostAfter postAfter)
    : HandlingBase(std::move(broker), std::move(sessionManagement)),
      immediateWriteTagResponse(immediateWriteTagResponse),
      post(std::move(post)),
      postAfter(std::move(postAfter)) {
    addSessionCheckedHandler(
        router, "/WriteTag", "POST",
        [this](Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session) {
            onWriteTag(request, response, session);
        });
    addSessionCheckedHandler(
        router, "/RegisterTags", "POST",
        [this](Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session) {
            onRegisterTags(request, response, session);
        });
}

namespace {

// What a "/WriteTag" body says. A text of half a MiB takes milliseconds to
// parse and as long again to write back into the reply: both happen where
// the body is read, off the loop when it is large.
struct WriteRequest {
    std::string tagId;
    std::uint32_t index = 0;
    TagValue written;
    // The reply that writes the request's "tagId" and "value" back, when
    // the server echoes writes. Written where the body is read: a long text
    // would otherwise be copied once more on the loop, a page fault per
    // page of it, for every write of it.
    std::string reply;
    // The request's "tagId" as it came, for a reply that says the value was
    // held to the tag's range.
    std::string echoedId;
    std::exception_ptr error;
};

WriteRequest readWriteRequest(std::string_view text, bool echo, std::int64_t arrival) {
    WriteRequest request;
    try {
        auto const body = parseJsonBody(text);
        auto const& uniqueTagId = body.at("tagId");
        std::tie(request.tagId, request.index) = TagHelper::uniqueTagIdToTagId(uniqueTagId.get<std::string>());
        auto const& value = body.at("value");
        // A fraction with more digits than its double keeps goes on as the
        // client wrote it (a String tag keeps every digit), and is echoed so.
        std::optional<std::string> stated;
        if (value.is_number_float()) stated = jsonMemberNumberText(text, "value");
        request.written = stated ? fromStatedNumber(value, *stated) : TagValueConverter::fromWrittenJson(value);
        if (echo) {
            request.echoedId = uniqueTagId.dump();
            auto const& echoedId = request.echoedId;
            auto const echoedValue = stated && request.written.isText() ? *stated : value.dump();
            // The members in the order the JSON library writes an object's.
            auto& reply = request.reply;
            reply.reserve(48 + echoedId.size() + echoedValue.size());
            reply += fmt::format(R"({{"d":{{"E":1,"T":"/Date({})/","U":)", arrival);
            reply += echoedId;
            reply += R"(,"V":)";
            reply += echoedValue;
            reply += "}}";
        }
    } catch (...) {
        request.error = std::current_exception();
    }
    return request;
}

}  // namespace

namespace {

constexpr char const* NO_ANSWER_ROOM =
    "tag not written: the answers waiting for this client hold what it may hold; try again once it has read them";

}  // namespace

// The write is only queued: its value reaches the screen later, through the
// push, once the tag cache or the driver has applied it. A write the tag
// cache's queue could never take is 400 with the bound; one that a full
// queue (the cache's, a driver's) refuses now is 503, and so is one the
// cache has no room for now (the texts of the tags, the sessions' copies of
// local tags), taken when the write is queued: the cache never refuses a
// write it took for want of either. A write whose answer would find no room
// among the answers its client may hold is 503 before it is made. The reply echoes the request's "tagId"
// and "value" as they came, which the screens read; the value applied, in
// the tag's kind, comes with the push.
void TagHandling::onWriteTag(Web::Request const& request, Web::Response& response,
                             std::shared_ptr<Session> const& session) {
    auto const arrival =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    readOffLoop<WriteRequest>(
        request, response, session,
        [echo = immediateWriteTagResponse, arrival](std::string_view body) {
            return readWriteRequest(body, echo, arrival);
        },
        [this, arrival](WriteRequest& write, Web::Request const&, Web::Response& answer,
                        std::shared_ptr<Session> const& open) {
            try {
                if (write.error) std::rethrow_exception(write.error);
                // Until the first definitions of this start have come nothing
                // is known for sure, and the write goes as asked. A tag the
                // system owns or a default variable fits here and is dropped
                // by its owner with the usual answer: a screen's write never
                // sets them.
                std::vector<WriteTagRequest> order;
                order.push_back(
                    {std::move(write.tagId), std::move(write.written), write.index, open->id(), TagWriter::Client});
                // Refused by the tag or its owner (a device type that cannot
                // hold the value, an input): 400 with the reason the owner's
                // refusal logs, not an answer of written. One check tells
                // that and whether the value is held to the tag's range.
                WriteVerdict verdict;
                if (definitions) {
                    auto const& request = order.front();
                    auto const* definition = definitions->lookup(request.id);
                    verdict = clientWriteVerdict(*broker->getTagService(), definition, request);
                    if (verdict.refused) {
                        answerFailure(answer, "tag not written: " + tagRefusal(definition, request, *verdict.refused));
                        return;
                    }
                }
                if (auto const reason = WriteOrderBounds::fault(order); !reason.empty()) {
                    answerFailure(answer, "tag not written: " + reason);
                    return;
                }
                // Taken, but held to the tag's range on its way to the device
                // (a Setpoint of 0 to 100 written 99999 goes as 100): the
                // answer says so in its own members, the state that marks a
                // value held at that end ("E" 2 or 3) and the value the tag
                // will show ("V"), not "written" as asked.
                if (verdict.held && immediateWriteTagResponse) {
                    auto const& held = *verdict.held;
                    write.reply = fmt::format(R"({{"d":{{"E":{},"T":"/Date({})/","U":{},"V":{}}}}})",
                                              static_cast<std::int32_t>(held.state), arrival, write.echoedId,
                                              TagValueConverter::toJson(held.value).dump());
                }
                // The answer's room is taken before the write: once the write
                // is taken, its answer must say so, and one the answer budget
                // refused then (a 900 KB echo for a client whose share is
                // full) would be a 503 for a write that happened.
                std::string reply = immediateWriteTagResponse ? std::move(write.reply) : R"({"d":null})";
                if (auto const room = answer.room(); room && !room(reply.size())) {
                    answer.refuse(503, NO_ANSWER_ROOM);
                    return;
                }
                if (!broker->getTagService()->writeTags(order)) {
                    answer.refuse(503, WriteOrderBounds::NO_ROOM_NOW);
                    return;
                }
                answerJson(answer, std::move(reply));
            } catch (std::exception const& error) {
                answerUnreadable(answer, error);
            }
        });
}

// The first definitions of this start answer the registrations that had to
// wait for them.
void TagHandling::onTagDefinitionsUpdated(std::shared_ptr<TagDefinitionIndex const> newDefinitions) {
    definitions = std::move(newDefinitions);
    // The drivers may list their tags in another order now.
    recentRegistrations.reset();
    if (!definitions) return;
    for (auto& kept : std::exchange(waitingForDefinitions, {})) {
        auto const session = kept.session.lock();
        // A session that registered anew since has its newer registration.
        if (!session || session->ended() || session->registrations != kept.registrations) continue;
        registerKept(session, kept.registrations, kept.elements);
    }
}

std::size_t TagHandling::bytesOf(Elements const& elements) {
    std::size_t bytes = elements.capacity() * sizeof(Elements::value_type);
    for (auto const& element : elements) {
        if (element.first.capacity() > std::string().capacity()) bytes += element.first.capacity() + 1;
    }
    return bytes;
}

TagHandling::RegisterRequest TagHandling::readRegisterRequest(std::string_view text) {
    RegisterRequest request;
    nlohmann::json body;
    try {
        body = parseJsonBody(text);
    } catch (...) {
        request.error = std::current_exception();
        return request;
    }
    request.parsed = true;
    try {
        auto const& tagIds = body.at("tagIds");
        std::size_t const entries = tagIds.is_structured() ? tagIds.size() : tagIds.is_null() ? 0 : 1;
        if (entries > MAX_REGISTERED_ELEMENTS) {
            throw std::length_error(fmt::format("more than {} elements to register", MAX_REGISTERED_ELEMENTS));
        }
        request.elements.reserve(entries);
        // The elements of an array, the values of an object, a single other
        // value as one entry, null as none.
        for (auto const& entry : tagIds) {
            request.elements.push_back(TagHelper::uniqueTagIdToTagId(entry.get_ref<std::string const&>()));
        }
    } catch (...) {
        request.error = std::current_exception();
    }
    return request;
}

// Only elements of tags that exist are kept: ids made up by a client would
// otherwise be held as long as its session lives. They are answered as
// unknown instead, in the message with the current values.
//
// Until the first definitions of this start have arrived, nothing is known
// for sure: a screen that registers in the first moments would learn that
// every tag is unknown and keep them so until a reload. Its elements the
// tag cache knows are registered at once; for the others the registration
// is kept (within the same bound of elements, one per session, counted in
// the registration budget) and answered when the definitions come.
//
// What the body names is parsed, split and looked up in a reading of the
// tag cache where the body is read (RequestWorker): off the loop when it is
// large. The loop only puts the result in place.
void TagHandling::onRegisterTags(Web::Request const& request, Web::Response& response,
                                 std::shared_ptr<Session> const& session) {
    bool const known = definitions != nullptr;
    auto const since = beginRead();
    bool const taken = sessionManagement->requests().run<RegisterRequest>(
        request, response,
        [broker = broker, sessionId = session->id(), client = session->addressGroup(), known,
         valueBytes = firstValueBytes](std::string_view body) {
            auto read = readRegisterRequest(body);
            if (read.parsed) {
                read.prepared = prepare(read.elements,
                                        read.elements.empty() ? std::vector<Tag>()
                                                              : broker->getTagCacheService()->readElements(
                                                                    sessionId, rangesOf(read.elements)),
                                        known, valueBytes, client);
            }
            return read;
        },
        [this, alive = std::weak_ptr<int>(lifeToken), weak = std::weak_ptr<Session>(session), known, since](
            RegisterRequest& read, Web::Request const&, Web::Response& answer) {
            if (alive.expired()) return;
            // The batches kept for the reading serve it until it is in place.
            ReadEnd const end{*this};
            auto const open = weak.lock();
            if (!open || sessionManagement->findSession(open->id()) != open) {
                answerFailure(answer, std::string(ILLEGAL_SESSION));
                return;
            }
            try {
                install(open, read, known, since);
                answerJson(answer, R"({"d":null})");
            } catch (std::exception const& error) {
                answerUnreadable(answer, error);
            }
        });
    if (!taken) endRead();
}

TagHandling::Prepared TagHandling::prepare(Elements const& elements, std::vector<Tag> tags, bool answerUnknown,
                                           ByteBudget valueBytes, std::string const& client) {
    Prepared prepared;
    auto registrations = std::make_shared<Registrations>();
    // The cache read the elements that exist, each tag's ascending.
    std::unordered_map<std::string_view, std::vector<TagFieldValue> const*> read;
    read.reserve(tags.size());
    for (auto const& tag : tags) read.emplace(tag.id, &tag.values);
    auto const exists = [&read](std::string const& tagId, std::uint32_t index) {
        auto const found = read.find(tagId);
        if (found == read.end()) return false;
        auto const& values = *found->second;
        auto const at = std::lower_bound(values.begin(), values.end(), index,
                                         [](TagFieldValue const& value, std::uint32_t i) { return value.index < i; });
        return at != values.end() && at->index == index;
    };
    std::size_t unknownListed = 0;
    for (auto const& [tagId, index] : elements) {
        if (exists(tagId, index)) {
            registrations->add(tagId, index);
            // Refused as it grows: the server never holds more than one
            // address may keep for one registration while it finds out.
            if (registrations->bytes > REGISTRATION_BYTES_PER_ADDRESS) {
                prepared.refusedBytes = registrations->bytes;
                prepared.registrations = std::make_shared<Registrations>();
                return prepared;
            }
            continue;
        }
        prepared.anyUnknown = true;
        if (answerUnknown && prepared.unknown.size() < MAX_UNKNOWN_ANSWER_BYTES &&
            unknownListed < MAX_UNKNOWN_ANSWERED) {
            if (!prepared.unknown.empty()) prepared.unknown += ',';
            TagUpdateMessage::appendValue(prepared.unknown, tagId, index, TagState::UNKNOWN_TAG, TagValue());
            ++unknownListed;
        }
    }
    read.clear();
    prepared.bytes = keepRegistered(tags, *registrations);
    // Held from here until the loop has sent them: counted with the values of
    // the registrations being sent, one larger than all of it alone.
    prepared.ticket = valueBytes.take(client, std::min(prepared.bytes, valueBytes.share));
    if (!prepared.ticket) tags = {};
    prepared.tags = std::move(tags);
    prepared.registrations = std::move(registrations);
    return prepared;
}

void TagHandling::registerKept(std::shared_ptr<Session> const& session,
                               std::shared_ptr<Registrations const> const& registrations,
                               std::shared_ptr<Elements const> elements) {
    auto const since = beginRead();
    sessionManagement->requests().post(
        [this, alive = std::weak_ptr<int>(lifeToken), broker = broker, weak = std::weak_ptr<Session>(session),
         registrations, elements = std::move(elements), sessionId = session->id(), since, valueBytes = firstValueBytes,
         client = session->addressGroup()]() -> std::function<void()> {
            auto read = std::make_shared<RegisterRequest>();
            read->parsed = true;
            read->prepared =
                prepare(*elements, broker->getTagCacheService()->readElements(sessionId, rangesOf(*elements)), true,
                        valueBytes, client);
            return [this, alive, weak, registrations, read, since] {
                if (alive.expired()) return;
                ReadEnd const end{*this};
                auto const session = weak.lock();
                // A session that ended, or registered anew meanwhile, has no use
                // for these.
                if (!session || sessionManagement->findSession(session->id()) != session ||
                    session->registrations != registrations) {
                    return;
                }
                try {
                    install(session, *read, true, since);
                } catch (std::exception const&) {
                    // What the session asked was answered when it asked.
                }
            };
        });
}

std::uint64_t TagHandling::beginRead() {
    if (readsInFlight++ == 0) {
        sinceRead.clear();
        sinceReadBytes = 0;
        keptSince = batchesBegun;
        // The batch being taken was looked at for the registrations as they
        // are now: its elements may be newer than a reading still to come.
        if (pushing) {
            keptSince = batchesBegun - 1;
            keepSinceRead(batchesBegun - 1, pushing->batch);
        }
    }
    return pushing ? batchesBegun - 1 : batchesBegun;
}

void TagHandling::endRead() {
    if (readsInFlight > 0 && --readsInFlight == 0) {
        sinceRead.clear();
        sinceReadBytes = 0;
    }
}

// Counted only while a reading is in flight: a walk of the batch's values,
// no copy.
void TagHandling::keepSinceRead(std::uint64_t number, TagUpdateBatch const& batch) {
    auto const bytes = TagBatchesWaiting::bytesOf(*batch);
    sinceRead.push_back({number, batch, bytes});
    sinceReadBytes += bytes;
    while (sinceReadBytes > BYTES_SINCE_READ) {
        sinceReadBytes -= sinceRead.front().bytes;
        sinceRead.pop_front();
        keptSince = sinceRead.empty() ? number + 1 : sinceRead.front().number;
    }
}

bool TagHandling::catchUp(FirstValues& values, std::uint32_t sessionId, std::uint64_t since) const {
    if (since < keptSince) return false;
    auto const& indexes = values.registrations->indexes;
    for (auto const& [number, batch, bytes] : sinceRead) {
        if (number < since) continue;
        for (auto const& update : *batch) {
            if (update.sessionId && *update.sessionId != sessionId) continue;
            auto const registered = indexes.find(update.id);
            if (registered == indexes.end()) continue;
            for (auto const& pushed : update.values) {
                if (registered->second.contains(pushed.index)) {
                    overtake(values, registered->second.number, pushed, true);
                }
            }
        }
    }
    return true;
}

void TagHandling::install(std::shared_ptr<Session> const& session, RegisterRequest& request, bool known,
                          std::optional<std::uint64_t> readSince) {
    // A body that does not parse leaves the registrations as they were.
    if (!request.parsed) std::rethrow_exception(request.error);
    // Every call replaces the whole registration; a failure keeps the
    // entries read before it.
    session->registrations = shared(std::make_shared<Registrations>());
    std::erase_if(waitingForDefinitions, [&session](KeptRegistration const& kept) {
        auto const owner = kept.session.lock();
        return !owner || owner->ended() || owner == session;
    });
    auto& prepared = *request.prepared;
    auto const refuse = [&](std::size_t bytes) {
        refuseRegistration(*session, bytes);
        session->registrations = shared(std::make_shared<Registrations>());
        throw std::length_error("a registration past the server's budget");
    };
    if (prepared.refusedBytes > 0) refuse(prepared.refusedBytes);
    auto const bytes = prepared.registrations->bytes;
    session->registrations = admitted(std::move(prepared.registrations), *session);
    if (!session->registrations) refuse(bytes);
    if (!known && (request.error || prepared.anyUnknown)) {
        auto elements = std::make_shared<Elements const>(std::move(request.elements));
        if (definitions) {
            // The definitions came while the body was read.
            registerKept(session, session->registrations, std::move(elements));
        } else {
            auto const keptBytes = bytesOf(*elements);
            auto ticket = registrationBytes.take(session->addressGroup(), keptBytes);
            if (!ticket) refuse(keptBytes);
            waitingForDefinitions.push_back({session, session->registrations, std::move(elements), std::move(ticket)});
        }
    }
    if (request.error) std::rethrow_exception(request.error);
    std::erase_if(firstValues, [&session](FirstValues const& values) {
        auto const owner = values.session.lock();
        return !owner || owner->ended() || owner == session;
    });
    FirstValues values{session, session->registrations, std::move(prepared.tags), {}, 0, 0, 0, {}, {}};
    values.bytes = prepared.bytes + placeTags(values);
    // Read too long ago to catch up: the values are read afresh, on the
    // loop, once their turn comes.
    bool const reread = !prepared.ticket || (readSince && !catchUp(values, session->id(), *readSince));
    if (reread) {
        values.tags.clear();
        values.tag = values.element = 0;
    }
    noteSnapshot(session, values.tags);
    // The first message goes at once, as a screen that registers before its
    // websocket opens finds it waiting; the unknown elements come with it.
    std::string message;
    bool done = writeFirstValues(values, message) && !reread;
    auto const& unknown = prepared.unknown;
    if (!unknown.empty()) {
        if (message.empty()) {
            message.reserve(TagUpdateMessage::BEGIN.size() + unknown.size() + TagUpdateMessage::END.size());
            message += TagUpdateMessage::BEGIN;
            message += unknown;
        } else {
            message.resize(message.size() - TagUpdateMessage::END.size());
            message += ',';
            message += unknown;
        }
        message += TagUpdateMessage::END;
    }
    if (!message.empty()) session->sendRegisteredValues(std::move(message));
    if (!post) {
        if (reread) {
            values.tags = broker->getTagCacheService()->readElements(session->id(), rangesOf(*values.registrations));
            keepRegistered(values.tags, *values.registrations);
            done = false;
        }
        sendAll(*session, values, done);
        return;
    }
    if (done) return;
    // The rest, read afresh, follows once the websocket opens: a session
    // without one keeps no place in the chain, which might wait for it for
    // ever and keep its registrations past its end.
    if (!session->connection()) return session->readValuesWhenOpen();
    // What was read stays only while the websocket can take it soon.
    if (!reread) values.ticket = std::move(prepared.ticket);
    if (!values.ticket) {
        values.tags.clear();
        values.tag = values.element = 0;
    }
    firstValues.push_back(std::move(values));
    scheduleFirstValues();
}

void TagHandling::sendAll(Session& session, FirstValues& values, bool done) {
    while (!done) {
        std::string message;
        done = writeFirstValues(values, message);
        if (!message.empty()) session.sendValues(std::make_shared<std::string const>(std::move(message)));
    }
}

// Values dropped while the session had no websocket cost only their
// memory: the registered elements are read again now, as for a
// registration that waited for room, and sent in the usual steps.
void TagHandling::onWebsocketOpened(std::shared_ptr<Session> const& session) {
    if (session->takeValuesToRead() && session->registrations && !session->registrations->indexes.empty()) {
        std::erase_if(firstValues, [&session](FirstValues const& values) {
            auto const owner = values.session.lock();
            return !owner || owner->ended() || owner == session;
        });
        FirstValues values{session, session->registrations, {}, {}, 0, 0, 0, {}, {}};
        if (!post) {
            values.tags = broker->getTagCacheService()->readElements(session->id(), rangesOf(*values.registrations));
            keepRegistered(values.tags, *values.registrations);
            return sendAll(*session, values, false);
        }
        firstValues.push_back(std::move(values));
    }
    // What waited for the websocket goes on.
    if (post) scheduleFirstValues();
}

std::size_t TagHandling::keepRegistered(std::vector<Tag>& tags, Registrations const& registrations) {
    std::size_t bytes = 0;
    std::erase_if(tags, [&](Tag& tag) {
        auto const found = registrations.indexes.find(tag.id);
        if (found == registrations.indexes.end()) return true;
        std::vector<TagFieldValue> kept;
        kept.reserve(std::min<std::size_t>(tag.values.size(), found->second.high ? tag.values.size() : 64));
        for (auto& value : tag.values) {
            if (!found->second.contains(value.index)) continue;
            if (auto const* text = std::get_if<std::string>(&value.value.value)) bytes += text->capacity();
            kept.push_back(std::move(value));
        }
        tag.values = std::move(kept);
        tag.name.clear();
        tag.name.shrink_to_fit();
        bytes += sizeof(Tag) + tag.id.capacity() + tag.values.capacity() * sizeof(TagFieldValue);
        return tag.values.empty();
    });
    return bytes + tags.capacity() * sizeof(Tag);
}

std::size_t TagHandling::placeTags(FirstValues& values) {
    auto const& indexes = values.registrations->indexes;
    values.places.assign(indexes.size(), NOT_READ);
    for (std::uint32_t place = 0; place < values.tags.size(); ++place) {
        auto const found = indexes.find(values.tags[place].id);
        if (found != indexes.end() && found->second.number < values.places.size()) {
            values.places[found->second.number] = place;
        }
    }
    return values.places.capacity() * sizeof(std::uint32_t);
}

// The message of the push goes out after first values sent so far, but may
// go before the later ones: those take the pushed value, the newest there
// is, and the screen ends with it whichever comes first.
void TagHandling::overtakeFirstValues(Audience const& audience) {
    auto const& batch = *pushing->batch;
    auto const& indexes = audience.registrations->indexes;
    for (auto& values : firstValues) {
        if (values.tags.empty() || values.registrations != audience.registrations) continue;
        auto const session = values.session.lock();
        if (!session ||
            std::find(audience.members.begin(), audience.members.end(), session) == audience.members.end()) {
            continue;
        }
        for (auto const& [u, f] : audience.selected) {
            auto const& update = batch[u];
            auto const registered = indexes.find(update.id);
            if (registered != indexes.end()) overtake(values, registered->second.number, update.values[f], false);
        }
    }
}

void TagHandling::overtake(FirstValues& values, std::uint32_t number, TagFieldValue const& pushed, bool onlyNewer) {
    if (number >= values.places.size()) return;
    auto const place = values.places[number];
    if (place == NOT_READ || place < values.tag) return;
    auto& kept = values.tags[place].values;
    auto const element =
        std::lower_bound(kept.begin(), kept.end(), pushed.index,
                         [](TagFieldValue const& value, std::uint32_t index) { return value.index < index; });
    if (element == kept.end() || element->index != pushed.index) return;
    if (place == values.tag && static_cast<std::size_t>(element - kept.begin()) < values.element) return;
    if (onlyNewer && pushed.timestamp < element->timestamp) return;
    element->value = pushed.value;
    element->state = pushed.state;
    element->timestamp = pushed.timestamp;
}

bool TagHandling::writeFirstValues(FirstValues& values, std::string& message) {
    std::size_t written = 0;
    for (; values.tag < values.tags.size(); ++values.tag, values.element = 0) {
        auto& tag = values.tags[values.tag];
        for (; values.element < tag.values.size(); ++values.element) {
            if (written == SLICE || message.size() >= FIRST_VALUES_SLICE_BYTES) {
                message += TagUpdateMessage::END;
                return false;
            }
            auto& value = tag.values[values.element];
            message += message.empty() ? TagUpdateMessage::BEGIN : ",";
            TagUpdateMessage::appendValue(message, tag.id, value.index, value.state, value.value);
            ++written;
            // A long text is given back as soon as it is in a message.
            value.value = TagValue();
        }
    }
    if (!message.empty()) message += TagUpdateMessage::END;
    return true;
}

void TagHandling::scheduleFirstValues(std::optional<std::chrono::milliseconds> later) {
    if (firstValues.empty()) return;
    if (!later || !postAfter) {
        if (firstValuesPosted == Posted::Now) return;
        firstValuesPosted = Posted::Now;
    } else {
        auto const due = std::chrono::steady_clock::now() + *later;
        if (firstValuesPosted == Posted::Now || (firstValuesPosted == Posted::Later && firstValuesDue <= due)) return;
        firstValuesPosted = Posted::Later;
        firstValuesDue = due;
    }
    // A step posted before and overtaken by this one does nothing: one step
    // of the chain at a time.
    auto step = [this, alive = std::weak_ptr<int>(lifeToken), round = ++firstValuesRound] {
        if (!alive.expired() && round == firstValuesRound) sendFirstValues();
    };
    if (firstValuesPosted == Posted::Later) {
        postAfter(*later, std::move(step));
    } else {
        post(std::move(step));
    }
}

// One message per step, the registrations taken in turn. A registration
// that waits holds its elements only, and reads the values afresh when
// the websocket and the budget have room: they are then newer, never older,
// than what the push has sent meanwhile. A session without websocket has
// no place here: its values are read when it opens (onWebsocketOpened).
void TagHandling::sendFirstValues() {
    firstValuesPosted = Posted::None;
    std::erase_if(firstValues, [](FirstValues const& values) {
        auto const session = values.session.lock();
        return !session || session->ended() || session->registrations != values.registrations;
    });
    auto const now = Web::SendSteps::Clock::now();
    // The soonest look that one of those waiting asks for.
    std::optional<std::chrono::milliseconds> next;
    auto const lookIn = [&next](std::chrono::milliseconds delay) {
        if (!next || delay < *next) next = delay;
    };
    // Each of those waiting now is looked at once: an entry that leaves
    // (its session has no websocket) must not cut the round short.
    for (std::size_t tried = 0, waiting = firstValues.size(); tried < waiting; ++tried) {
        auto values = std::move(firstValues.front());
        firstValues.pop_front();
        auto const session = values.session.lock();
        auto const& connection = session->connection();
        if (!connection) {
            session->readValuesWhenOpen();
            continue;
        }
        if (values.wait ? !values.wait->look(*connection, now) : !Web::SendSteps::hasRoom(*connection)) {
            if (!values.wait) values.wait.emplace(*connection, now);
            // A screen that stopped reading gives its values back for the
            // others, and reads them again should it go on.
            if (values.ticket && values.wait->silentFor(now) > FIRST_VALUES_STALL) {
                values.tags.clear();
                values.ticket.reset();
            }
            lookIn(values.wait->delay());
            firstValues.push_back(std::move(values));
            continue;
        }
        values.wait.reset();
        // Read only when what the last reading held would fit: one larger
        // than the address's share is charged the share, and sent alone.
        auto const& client = session->addressGroup();
        auto const asked = std::min(values.bytes, firstValueBytes.share);
        if (!values.ticket && firstValueBytes.fits(client, asked)) {
            auto tags = broker->getTagCacheService()->readElements(session->id(), rangesOf(*values.registrations));
            auto const bytes = keepRegistered(tags, *values.registrations) +
                               values.registrations->indexes.size() * sizeof(std::uint32_t);
            if (auto ticket = firstValueBytes.take(client, std::min(bytes, firstValueBytes.share))) {
                // Sent afresh from the first: what an earlier reading sent
                // may be older.
                values.tags = std::move(tags);
                values.ticket = std::move(ticket);
                values.tag = values.element = 0;
                placeTags(values);
                noteSnapshot(session, values.tags);
            }
            values.bytes = bytes;
        }
        if (!values.ticket) {
            lookIn(FIRST_VALUES_RETRY);
            firstValues.push_back(std::move(values));
            continue;
        }
        std::string message;
        bool const done = writeFirstValues(values, message);
        if (!message.empty()) session->sendValues(std::make_shared<std::string const>(std::move(message)));
        if (!done) firstValues.push_back(std::move(values));
        scheduleFirstValues();
        return;
    }
    if (next) scheduleFirstValues(*next);
}

void TagHandling::noteSnapshot(std::shared_ptr<Session> const& session, std::vector<Tag> const& tags) {
    // Without a poster every batch is taken as it arrives: none can wait
    // behind a reading.
    if (!post) return;
    auto found = std::find_if(snapshots.begin(), snapshots.end(), [&session](Snapshot const& snapshot) {
        return snapshot.key == session.get() && !snapshot.session.expired();
    });
    if (found == snapshots.end()) {
        // The marker passes the loop's queue first, then waits for the
        // batches that arrived meanwhile.
        auto postMarker = [this, alive = std::weak_ptr<int>(lifeToken)](std::function<void()> marker) {
            post([this, alive, marker = std::move(marker)]() mutable {
                if (alive.expired()) return;
                snapshotMarkers.emplace_back(batchesArrived, std::move(marker));
                runSnapshotMarkers();
            });
        };
        snapshots.push_back({session, session.get(), std::make_shared<TagSnapshotGuard>(std::move(postMarker))});
        found = std::prev(snapshots.end());
    }
    for (auto const& tag : tags) found->guard->note(tag);
    found->guard->seal();
}

std::shared_ptr<TagSnapshotGuard const> TagHandling::guardingSnapshot(Session const& session) const {
    for (auto const& snapshot : snapshots) {
        if (snapshot.key == &session && snapshot.guard->active()) return snapshot.guard;
    }
    return nullptr;
}

void TagHandling::batchLookedAt(std::uint64_t arrived) {
    batchesLookedAt = std::max(batchesLookedAt, arrived);
    runSnapshotMarkers();
}

void TagHandling::runSnapshotMarkers() {
    while (!snapshotMarkers.empty() && snapshotMarkers.front().first <= batchesLookedAt) {
        auto marker = std::move(snapshotMarkers.front().second);
        snapshotMarkers.pop_front();
        marker();
    }
}

std::shared_ptr<Registrations const> TagHandling::shared(std::shared_ptr<Registrations const> registrations) const {
    // Once per registration: a client that churns sessions at the cap
    // registers hundreds of times a second.
    for (auto const& [id, other] : sessionManagement->openSessions()) {
        if (other->registrations && other->registrations->sameAs(*registrations)) return other->registrations;
    }
    return registrations;
}

std::shared_ptr<Registrations const> TagHandling::admitted(std::shared_ptr<Registrations> registrations,
                                                           Session const& session) {
    auto same = shared(registrations);
    if (same != registrations || registrations->bytes == 0) return same;
    registrations->ticket = registrationBytes.take(session.addressGroup(), registrations->bytes);
    if (!registrations->ticket) return nullptr;
    return registrations;
}

void TagHandling::refuseRegistration(Session const& session, std::size_t bytes) {
    if (auto const note = refusedRegistrations.admit("registration budget")) {
        spdlog::warn(
            "tessal-webserver: registration of session {} refused: it holds {} bytes, and the registrations of "
            "the server's sessions hold {} bytes, at most {}, the last {} of them for addresses holding at most {}; "
            "those of the sessions from {} hold {} bytes, at most {}{}",
            session.id(), bytes, registrationBytes.held(), registrationBytes.limit, registrationBytes.reserve,
            registrationBytes.newcomer, session.addressGroup(), registrationBytes.heldBy(session.addressGroup()),
            registrationBytes.share, *note);
    }
}

void TagHandling::onTagUpdated(TagUpdateBatch const& batch) {
    if (!batch || batch->empty()) return;
    ++batchesArrived;
    // Only this loop takes: whether a take is asked for is the push's own.
    waiting.put(batch, 1);
    if (!posted) push();
}

void TagHandling::takeWaiting() {
    auto batches = waiting.take();
    for (std::size_t i = 0; i < batches.size(); ++i) {
        // Whole batches come one per arrival; a merge, last, stands for
        // every batch it took in.
        auto const arrived = i + 1 == batches.size() ? batchesArrived : batchesTaken + i + 1;
        taken.emplace_back(arrived, std::move(batches[i]));
    }
    batchesTaken = batchesArrived;
}

void TagHandling::push() {
    posted = false;
    auto const more = [this] { return !outbox.empty() || pushing || !taken.empty() || batchesTaken < batchesArrived; };
    while (more()) {
        if (!outbox.empty()) {
            deliverSlice();
        } else if (!pushing) {
            if (taken.empty()) takeWaiting();
            if (taken.empty()) {
                batchLookedAt(batchesTaken);
                continue;
            }
            // Out of the queue before it is looked at: a look that raises
            // costs this batch, and the next push never meets its empty
            // place.
            auto [arrived, batch] = std::move(taken.front());
            taken.pop_front();
            begin(std::move(batch), arrived);
            // Looking at the first slice belongs to this step.
            if (pushing) selectSlice();
        } else if (pushing->next < pushing->batch->size()) {
            selectSlice();
        } else {
            writeSlice();
        }
        if (post && more()) {
            posted = true;
            post([this, alive = std::weak_ptr<int>(lifeToken)] {
                if (!alive.expired()) push();
            });
            return;
        }
    }
}

// Only a send to a websocket ends the step. A message for a session
// without one joins that session's waiting messages, a pointer appended;
// one for an ended session is dropped. Were each of those a step of its
// own, a client that keeps the server at its session cap with sessions
// that register and never connect (each new one ending the oldest) would
// put a thousand steps of the loop, behind every request each, before a
// watching screen's message of every batch.
void TagHandling::deliverSlice() {
    for (std::size_t taken = 0; taken < SLICE && !outbox.empty(); ++taken) {
        auto delivery = std::move(outbox.front());
        outbox.pop_front();
        auto& session = *delivery.session;
        // A session that registered anew meanwhile has had the current
        // values with its registration: no message for its old elements.
        if (session.ended() || session.registrations != delivery.registrations) continue;
        bool const toWebsocket = session.connection() != nullptr;
        session.sendValues(std::move(delivery.message));
        if (toWebsocket) return;
    }
}

// Sessions that show the same screen share their registrations, and so one
// message per batch. A session whose local values the batch holds gets a
// message of its own; the others still share theirs, as a batch mixes one
// screen's local write with everybody's values (long texts among them).
void TagHandling::begin(TagUpdateBatch batch, std::uint64_t arrived) {
    if (readsInFlight > 0) keepSinceRead(batchesBegun, batch);
    ++batchesBegun;
    auto sessions = sessionManagement->allSession();
    std::erase_if(sessions, [](std::shared_ptr<Session> const& session) {
        return !session->registrations || session->registrations->indexes.empty();
    });
    std::erase_if(snapshots, [](Snapshot const& snapshot) {
        auto const session = snapshot.session.lock();
        return !session || session->ended() || !snapshot.guard->active();
    });
    // Nobody to look for: a batch costs nothing more without screens.
    if (sessions.empty()) {
        batchLookedAt(arrived);
        return;
    }
    fragments.reset(*batch);
    std::vector<std::uint32_t> withLocalValues;
    for (auto const& update : *batch) {
        if (update.sessionId) withLocalValues.push_back(*update.sessionId);
    }
    std::sort(withLocalValues.begin(), withLocalValues.end());
    withLocalValues.erase(std::unique(withLocalValues.begin(), withLocalValues.end()), withLocalValues.end());
    Pushing next{std::move(batch), arrived, 0, {}, 0};
    for (auto const& session : sessions) {
        auto const& registrations = session->registrations;
        auto snapshot = snapshots.empty() ? nullptr : guardingSnapshot(*session);
        bool const ownValues = std::binary_search(withLocalValues.begin(), withLocalValues.end(), session->id());
        auto const known = std::find_if(next.audiences.begin(), next.audiences.end(), [&](Audience const& audience) {
            return audience.registrations == registrations && !audience.snapshot && !audience.session;
        });
        if (ownValues || snapshot || known == next.audiences.end()) {
            Audience audience{registrations, std::nullopt, {session}, {}, 0, {}, 0, std::move(snapshot)};
            if (ownValues) audience.session = session->id();
            next.audiences.push_back(std::move(audience));
        } else {
            known->members.push_back(session);
        }
    }
    auto const& first = next.audiences.front().registrations;
    if (recentRegistrations != first) {
        recentRegistrations = first;
        recent.reset(first->indexes.size());
    }
    pushing = std::move(next);
}

// Every audience takes a look at each update, so the more audiences, the
// fewer updates per step (one at least). Looking escapes the values the
// audiences show; the step ends after the update whose values passed
// SLICE_BYTES.
void TagHandling::selectSlice() {
    auto& current = *pushing;
    auto const updates = std::max<std::size_t>(1, SLICE / current.audiences.size());
    auto const last = std::min(current.batch->size(), current.next + updates);
    auto const escapedBefore = fragments.written();
    auto update = current.next;
    while (update < last && fragments.written() - escapedBefore < SLICE_BYTES) {
        for (std::size_t a = 0; a < current.audiences.size(); ++a) select(current.audiences[a], update, a == 0);
        ++update;
    }
    current.next = update;
    if (update == current.batch->size()) batchLookedAt(current.arrived);
}

void TagHandling::select(Audience& audience, std::size_t u, bool remember) {
    auto const& update = (*pushing->batch)[u];
    // Another session's local tag.
    if (update.sessionId && update.sessionId != audience.session) return;
    auto const& indexes = audience.registrations->indexes;
    auto const* registered = remember ? recent.guess() : nullptr;
    if (registered != nullptr && registered->first == update.id) {
        recent.confirmed();
    } else {
        auto const found = indexes.find(update.id);
        if (found == indexes.end()) return;
        registered = &*found;
        if (remember) recent.found(registered, registered->second.number);
    }
    for (std::size_t f = 0; f < update.values.size(); ++f) {
        if (!registered->second.contains(update.values[f].index)) continue;
        if (audience.snapshot && audience.snapshot->stale(update, update.values[f])) continue;
        audience.selected.emplace_back(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(f));
        audience.size += fragments.get(u, f).size() + 1;
    }
}

// Each message is written into one allocation of its final size, SLICE
// values or SLICE_BYTES per step; small messages of several audiences share
// a step.
void TagHandling::writeSlice() {
    auto& current = *pushing;
    std::size_t budget = SLICE;
    std::size_t copied = 0;
    while (current.writing < current.audiences.size() && budget > 0 && copied < SLICE_BYTES) {
        auto& audience = current.audiences[current.writing];
        if (audience.selected.empty()) {
            ++current.writing;
            continue;
        }
        auto& text = audience.text;
        if (audience.written == 0) {
            text.reserve(TagUpdateMessage::BEGIN.size() + TagUpdateMessage::END.size() + audience.size);
            text += TagUpdateMessage::BEGIN;
        }
        auto const end = std::min(audience.selected.size(), audience.written + budget);
        auto i = audience.written;
        for (; i < end && copied < SLICE_BYTES; ++i) {
            if (i > 0) text += ',';
            auto const fragment = fragments.get(audience.selected[i].first, audience.selected[i].second);
            text += fragment;
            copied += fragment.size();
        }
        budget -= i - audience.written;
        audience.written = i;
        if (i < audience.selected.size()) break;
        text += TagUpdateMessage::END;
        auto const message = std::make_shared<std::string const>(std::move(text));
        if (!firstValues.empty()) overtakeFirstValues(audience);
        for (auto const& session : audience.members) outbox.push_back({session, message, audience.registrations});
        ++current.writing;
    }
    if (current.writing == current.audiences.size()) pushing.reset();
}

std::string TagHandling::createTagUpdateMessage(Session const& session, std::vector<Tag> const& tags) {
    std::string message;
    if (!session.registrations) return message;
    for (auto const& tag : tags) {
        for (auto const& value : tag.values) {
            if (!session.registrations->contains(tag.id, value.index)) continue;
            message += message.empty() ? TagUpdateMessage::BEGIN : ",";
            TagUpdateMessage::appendValue(message, tag.id, value.index, value.state, value.value);
        }
    }
    if (!message.empty()) message += TagUpdateMessage::END;
    return message;
}

}  // namespace OstrelIot::TessalWebserver
