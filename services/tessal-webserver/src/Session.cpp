#include "Session.hpp"

#include "ostrel/core/AddressGroup.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::TessalWebserver {

namespace {

// A hash node with its bucket, and the heap text of an id past the short
// string buffer; an index of 64 or more is a node of the tag's set.
constexpr std::size_t TAG_BYTES = sizeof(std::pair<std::string const, Registrations::Indexes>) + 3 * sizeof(void*);
constexpr std::size_t SET_BYTES = sizeof(std::unordered_set<std::uint32_t>) + 2 * sizeof(void*);
constexpr std::size_t HIGH_INDEX_BYTES = 5 * sizeof(void*);
constexpr std::size_t SHORT_TEXT = 15;

}  // namespace

void Registrations::add(std::string const& tagId, std::uint32_t index) {
    auto const [entry, added] = indexes.try_emplace(tagId);
    if (added) {
        entry->second.number = static_cast<std::uint32_t>(indexes.size() - 1);
        bytes += TAG_BYTES + (tagId.size() > SHORT_TEXT ? tagId.size() + 1 : 0);
    }
    bool const firstHigh = index >= 64 && !entry->second.high;
    if (!entry->second.insert(index)) return;
    if (index >= 64) bytes += HIGH_INDEX_BYTES + (firstHigh ? SET_BYTES : 0);
    // A sum of mixed element hashes: the same set gives the same sum in any order.
    std::size_t const element = std::hash<std::string>{}(tagId)*0x9E3779B97F4A7C15ull + index;
    fingerprint += element ^ (element >> 29);
}

bool Registrations::contains(std::string const& tagId, std::uint32_t index) const {
    auto const found = indexes.find(tagId);
    return found != indexes.end() && found->second.contains(index);
}

std::size_t PendingRoom::heldBy(std::string const& address) const {
    auto const found = addresses.find(address);
    return found == addresses.end() ? 0 : found->second.bytes;
}

Session& PendingRoom::giver(Session& taker, std::size_t bytes) const {
    auto const& own = taker.addressGroup();
    if (!byBytes.empty()) {
        auto const& [most, address] = *byBytes.rbegin();
        if (*address != own && most > heldBy(own) + bytes) return *addresses.at(*address).sessions.rbegin()->second;
    }
    auto const found = addresses.find(own);
    if (found == addresses.end()) return taker;
    auto& largest = *found->second.sessions.rbegin()->second;
    return &largest != &taker && largest.pendingMessageBytes() > taker.pendingMessageBytes() + bytes ? largest : taker;
}

void PendingRoom::change(Session& session, std::size_t before, std::size_t after) {
    if (before == after) return;
    auto entry = addresses.find(session.addressGroup());
    if (entry == addresses.end()) entry = addresses.emplace(session.addressGroup(), Address{}).first;
    auto& address = entry->second;
    if (address.bytes > 0) byBytes.erase({address.bytes, &entry->first});
    if (before > 0) address.sessions.erase({before, &session});
    if (after > 0) address.sessions.emplace(after, &session);
    address.bytes = address.bytes - before + after;
    total = total - before + after;
    if (shared && after < before) shared->release(session.addressGroup(), before - after);
    if (address.bytes > 0) {
        byBytes.emplace(address.bytes, &entry->first);
    } else {
        addresses.erase(entry);
    }
}

Session::Session(std::uint32_t sessionId, std::uint64_t browserKey, std::string peerAddress, std::size_t pendingLimit,
                 std::shared_ptr<PendingRoom> pendingRoom)
    : sessionId(sessionId),
      browserKey(browserKey),
      peerAddress(std::move(peerAddress)),
      peerGroup(addressGroupOf(this->peerAddress)),
      pendingLimit(pendingLimit),
      pendingRoom(std::move(pendingRoom)),
      lastSignOfLife(Clock::now()) {}

Session::~Session() { holdPending(0); }

void Session::holdPending(std::size_t bytes) {
    if (pendingRoom) pendingRoom->change(*this, pendingBytes, bytes);
    pendingBytes = bytes;
}

void Session::sendMessageToClient(Message message) { keep(std::move(message), false); }

void Session::sendValues(Message message) { keep(std::move(message), true); }

void Session::keep(Message message, bool values) {
    if (websocket) {
        websocket->send(std::move(message));
        return;
    }
    if (hasEnded || pendingLimit == 0 || !message) return;
    // Read afresh when the websocket opens: newer than this one.
    if (values && valuesDropped) return;
    auto const size = message->size();
    // A message larger than all the room is dropped itself, not the others.
    if (size > PENDING_BYTE_LIMIT || (pendingRoom && size > pendingRoom->limit)) {
        if (values) return dropValues();
        ++droppedMessages;
        return;
    }
    while (!pendingMessages.empty() &&
           (pendingMessages.size() >= pendingLimit || pendingBytes + size > PENDING_BYTE_LIMIT)) {
        std::optional<std::string> note;
        if (pendingRoom) {
            note = pendingRoom->lines.admit("session's pending messages");
        } else if (droppedMessages == 0) {
            note.emplace();
        }
        if (note) {
            spdlog::warn(
                "tessal-webserver: Session {} has {} messages waiting for its websocket; dropping the oldest ({} "
                "bytes wait){}",
                sessionId, pendingMessages.size(), pendingBytes, *note);
        }
        dropOldestPending();
        if (values && valuesDropped) return;
    }
    // The server's room is shared: it is made from the messages of the
    // address that holds the most, and of its session that holds the most,
    // this one's own when that is this one (or would be with the message),
    // so that each address, and each session of it, keeps at least an even
    // share. The same when the budget the server's other holders share is
    // what lacks room, as long as the messages hold enough to make it: the
    // others' room (answers, grids, registrations) is never taken back.
    while (pendingRoom &&
           (pendingRoom->total + size > pendingRoom->limit || !pendingRoom->fitsShared(peerGroup, size))) {
        if (!pendingRoom->fitsShared(peerGroup, size, pendingRoom->total)) {
            if (values) return dropValues();
            ++droppedMessages;
            return;
        }
        auto& giver = pendingRoom->giver(*this, size);
        // Not even all of its own would make room: the message goes, not them.
        if (giver.pendingMessages.empty() ||
            (&giver == this && pendingRoom->total - pendingBytes + size > pendingRoom->limit)) {
            if (values) return dropValues();
            ++droppedMessages;
            return;
        }
        if (auto const note = pendingRoom->lines.admit("pending budget")) {
            spdlog::warn(
                "tessal-webserver: The messages waiting for the websockets of all sessions hold {} bytes; dropping the "
                "oldest of session {}, which holds {} bytes, for session {}{}",
                pendingRoom->total, giver.sessionId, giver.pendingBytes, sessionId, *note);
        }
        giver.dropOldestPending();
        if (values && valuesDropped) return;
    }
    // Work off the loop (an answer) may have taken the shared room meanwhile.
    if (pendingRoom && !pendingRoom->holdShared(peerGroup, size)) {
        if (values) return dropValues();
        ++droppedMessages;
        return;
    }
    holdPending(pendingBytes + size);
    pendingMessages.push_back({std::move(message), values});
}

void Session::dropOldestPending() {
    auto const oldest = std::move(pendingMessages.front());
    pendingMessages.pop_front();
    holdPending(pendingBytes - oldest.message->size());
    if (oldest.message == pendingRegisteredValues) pendingRegisteredValues.reset();
    if (oldest.values) return dropValues();
    ++droppedMessages;
}

void Session::dropValues() {
    valuesDropped = true;
    pendingRegisteredValues.reset();
    std::size_t freed = 0;
    std::erase_if(pendingMessages, [&freed](Pending const& pending) {
        if (pending.values) freed += pending.message->size();
        return pending.values;
    });
    holdPending(pendingBytes - freed);
}

void Session::sendMessageToClient(std::string message) {
    sendMessageToClient(std::make_shared<std::string const>(std::move(message)));
}

void Session::sendRegisteredValues(std::string message) {
    if (hasEnded) return;
    auto shared = std::make_shared<std::string const>(std::move(message));
    if (!websocket) {
        if (pendingRegisteredValues && std::erase_if(pendingMessages, [this](Pending const& pending) {
                                           return pending.message == pendingRegisteredValues;
                                       }) > 0) {
            holdPending(pendingBytes - pendingRegisteredValues->size());
        }
        pendingRegisteredValues = shared;
    }
    keep(std::move(shared), true);
}

void Session::initWebsocketConnection(Web::WebsocketConnectionPtr connection) {
    websocket = std::move(connection);
    if (droppedMessages > 0) {
        std::optional<std::string> note;
        if (pendingRoom) {
            note = pendingRoom->lines.admit("messages dropped before a websocket opened");
        } else {
            note.emplace();
        }
        if (note) {
            spdlog::warn("tessal-webserver: Session {} dropped {} messages before its websocket opened{}", sessionId,
                         droppedMessages, *note);
        }
        droppedMessages = 0;
    }
    auto waiting = std::move(pendingMessages);
    pendingMessages.clear();
    holdPending(0);
    pendingRegisteredValues.reset();
    for (auto& pending : waiting) websocket->send(std::move(pending.message));
}

void Session::closeWebsocket(std::uint16_t code, std::string const& reason) {
    if (!websocket) return;
    auto connection = std::move(websocket);
    websocket.reset();
    connection->close(code, reason);
}

void Session::end(std::uint16_t code) {
    closeWebsocket(code, {});
    hasEnded = true;
    pendingMessages.clear();
    holdPending(0);
    pendingRegisteredValues.reset();
    valuesDropped = false;
}

}  // namespace OstrelIot::TessalWebserver
