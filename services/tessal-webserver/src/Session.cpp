#include "Session.hpp"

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

Session::Session(std::uint32_t sessionId, std::uint64_t browserKey, std::string peerAddress, std::size_t pendingLimit,
                 std::shared_ptr<ByteBudget> pendingBudget)
    : sessionId(sessionId),
      browserKey(browserKey),
      peerAddress(std::move(peerAddress)),
      pendingLimit(pendingLimit),
      pendingBudget(std::move(pendingBudget)),
      lastSignOfLife(Clock::now()) {}

void Session::sendMessageToClient(Message message) {
    if (websocket) {
        websocket->send(std::move(message));
        return;
    }
    if (hasEnded || pendingLimit == 0 || !message) return;
    // A message larger than all the room is dropped itself, not the others.
    if (message->size() > PENDING_BYTE_LIMIT) {
        ++droppedMessages;
        return;
    }
    while (!pendingMessages.empty() &&
           (pendingMessages.size() >= pendingLimit || pendingBytes + message->size() > PENDING_BYTE_LIMIT)) {
        if (droppedMessages == 0) {
            spdlog::warn(
                "tessal-webserver: Session {} has {} messages waiting for its websocket; dropping the oldest ({} "
                "bytes wait)",
                sessionId, pendingMessages.size(), pendingBytes);
        }
        dropOldestPending();
    }
    std::shared_ptr<void const> ticket;
    if (pendingBudget) {
        // The server's room is shared: the session makes it from its own
        // waiting messages only, never from another session's.
        while (!(ticket = pendingBudget->take(message->size()))) {
            if (droppedMessages == 0) {
                spdlog::warn(
                    "tessal-webserver: Session {}: the messages waiting for the websockets of all sessions hold {} "
                    "bytes; dropping the session's oldest",
                    sessionId, pendingBudget->held());
            }
            if (pendingMessages.empty()) {
                ++droppedMessages;
                return;
            }
            dropOldestPending();
        }
    }
    pendingBytes += message->size();
    pendingMessages.push_back({std::move(message), std::move(ticket)});
}

void Session::dropOldestPending() {
    auto const& oldest = pendingMessages.front().message;
    pendingBytes -= oldest->size();
    if (oldest == pendingRegisteredValues) pendingRegisteredValues.reset();
    pendingMessages.pop_front();
    ++droppedMessages;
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
            pendingBytes -= pendingRegisteredValues->size();
        }
        pendingRegisteredValues = shared;
    }
    sendMessageToClient(std::move(shared));
}

void Session::initWebsocketConnection(Web::WebsocketConnectionPtr connection) {
    websocket = std::move(connection);
    if (droppedMessages > 0) {
        spdlog::warn("tessal-webserver: Session {} dropped {} messages before its websocket opened", sessionId,
                     droppedMessages);
        droppedMessages = 0;
    }
    auto waiting = std::move(pendingMessages);
    pendingMessages.clear();
    pendingBytes = 0;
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
    pendingBytes = 0;
    pendingRegisteredValues.reset();
}

}  // namespace OstrelIot::TessalWebserver
