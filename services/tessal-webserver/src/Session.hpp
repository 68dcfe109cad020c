#pragma once

#include "GridQuery.hpp"
#include "ostrel/core/ByteBudget.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/TimePoint.hpp"
#include "ostrel/web/Websocket.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace OstrelIot::TessalWebserver {

// One opened visualisation in one browser: its id, its peer, the tag
// elements it shows, and its websocket with the messages that wait for it.
// Lives in memory only and is used on the service's loop only.
// The tag elements a screen shows: element indexes by tag id, one hash
// lookup per pushed tag. Built whole by "/RegisterTags" and not changed
// afterwards, so that sessions that show the same screen share one, and with
// it the message of each batch.
struct Registrations {
    // The registered elements of one tag. Most tags are single values or
    // short arrays: their indexes are bits, found without a second lookup,
    // and they carry no set for the others (a screen of 10,000 tags would
    // hold half a megabyte of empty sets).
    struct Indexes {
        std::uint64_t low = 0;
        std::unique_ptr<std::unordered_set<std::uint32_t>> high;
        // The tag's number among the registered tags (0, 1, ... in the order
        // of registering), for tables that follow the registered tags.
        std::uint32_t number = 0;

        // Whether the index was not there yet.
        bool insert(std::uint32_t index) {
            if (index >= 64) {
                if (!high) high = std::make_unique<std::unordered_set<std::uint32_t>>();
                return high->insert(index).second;
            }
            auto const bit = std::uint64_t{1} << index;
            bool const added = (low & bit) == 0;
            low |= bit;
            return added;
        }
        bool contains(std::uint32_t index) const {
            return index < 64 ? ((low >> index) & 1U) != 0 : high && high->contains(index);
        }
        // The same elements; the numbers depend on the order of adding. A
        // set is only made with its first element.
        bool operator==(Indexes const& other) const {
            return low == other.low && (high ? other.high && *high == *other.high : !other.high);
        }
    };

    std::unordered_map<std::string, Indexes> indexes;
    // A hash of the content, independent of the order of adding.
    std::size_t fingerprint = 0;
    // What the content holds, counted as the containers hold it, and the
    // ticket of the server's budget for it (TagHandling), given back when
    // the last session showing it lets it go.
    std::size_t bytes = 0;
    std::shared_ptr<void const> ticket;

    void add(std::string const& tagId, std::uint32_t index);
    bool contains(std::string const& tagId, std::uint32_t index) const;
    bool sameAs(Registrations const& other) const {
        return fingerprint == other.fingerprint && indexes == other.indexes;
    }
};

// The window of one open grid: which of its view's rows the browser holds.
struct GridStoredData {
    std::string requestControlId;
    // Every row of the grid has one value per column.
    std::vector<std::string> columns;
    std::vector<Filter> filters;
    // Position of the first row the browser holds, and one past its last.
    std::uint64_t offset = 0;
    std::uint64_t endOffset = 0;
    std::uint64_t count = 0;
    std::uint64_t totalCount = 0;
    // What the filters and the column names hold, and the server's ticket
    // for them.
    std::size_t queryBytes = 0;
    std::shared_ptr<void const> queryTicket;
    // Which opening of the grid made this window (GridHandling counts them).
    std::uint64_t opening = 0;
};

class Session;

// What the messages waiting for the websockets of one server's sessions hold
// together, and who holds how much, by remote address and by session. Past
// its limit the address that holds the most gives first, from its session
// that holds the most, oldest first: sessions that never connect, one
// client's or a few, however many sessions each opens, cannot take the room
// of a screen that is about to open its websocket, however much they are
// sent. Among the sessions of one address the same holds. Used on the
// service's loop only.
class PendingRoom {
public:
    // `within`, when given, is the budget the server's holders of what its
    // clients make it keep share: the messages count in it too, by address.
    explicit PendingRoom(std::size_t limit, ByteBudget const* within = nullptr) : limit(limit) {
        if (within) shared.emplace(*within);
    }
    PendingRoom(PendingRoom const&) = delete;
    PendingRoom& operator=(PendingRoom const&) = delete;

    std::size_t held() const { return total; }
    std::size_t heldBy(std::string const& address) const;
    std::size_t const limit;

private:
    friend class Session;
    // Whose oldest message goes to make room for `bytes` more of the
    // taker: the largest session of the address that holds the most, when
    // that address holds more than the taker's would with them; else the
    // largest session of the taker's own address, or the taker itself when
    // that holds no more than the taker would.
    Session& giver(Session& taker, std::size_t bytes) const;
    // What grows is taken in the shared budget first (fitsShared, then
    // holdShared); what shrinks goes back to it here.
    void change(Session& session, std::size_t before, std::size_t after);
    // Whether `bytes` more of the address fit the shared budget, once
    // `freed` bytes of messages are dropped; always without one.
    bool fitsShared(std::string const& address, std::size_t bytes, std::size_t freed = 0) const {
        return !shared || shared->fits(address, bytes, freed);
    }
    bool holdShared(std::string const& address, std::size_t bytes) { return !shared || shared->hold(address, bytes); }

    struct Address {
        std::size_t bytes = 0;
        // The address's sessions with messages waiting, by the bytes they hold.
        std::set<std::pair<std::size_t, Session*>> sessions;
    };
    std::size_t total = 0;
    std::optional<ByteBudget> shared;
    // The addresses whose sessions have messages waiting, and by their
    // bytes (naming the map's keys, which stay where they are).
    std::unordered_map<std::string, Address> addresses;
    std::set<std::pair<std::size_t, std::string const*>> byBytes;
    // Dropped messages come from clients, as fast as they like.
    LogRepeatLimiter lines;
};

class Session {
public:
    using Clock = std::chrono::steady_clock;
    using Message = std::shared_ptr<std::string const>;

    // pendingRoom (shared by the sessions of one server, may be null)
    // bounds what waits for all their websockets together.
    Session(std::uint32_t sessionId, std::uint64_t browserKey, std::string peerAddress, std::size_t pendingLimit,
            std::shared_ptr<PendingRoom> pendingRoom = nullptr);
    ~Session();
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    // By which the other services know the session.
    std::uint32_t id() const { return sessionId; }
    // By which the browser names the session (SessionIds).
    std::uint64_t key() const { return browserKey; }
    std::string const& remoteAddress() const { return peerAddress; }
    // What the session's shares are counted under (addressGroupOf): every
    // share of the server's holders is one of the group, not of the address.
    std::string const& addressGroup() const { return peerGroup; }

    // What the messages waiting for a session's websocket may hold together:
    // the largest grid page and change, with room to spare.
    static constexpr std::size_t PENDING_BYTE_LIMIT = 16 * 1024 * 1024;

    // Sends one text message, or keeps it until the websocket opens. While
    // no websocket is bound at most pendingLimit messages of at most
    // PENDING_BYTE_LIMIT bytes together wait, and no more than the server's
    // pendingRoom has left; beyond that the oldest are dropped, the
    // session's own or those of the session that holds the most (the
    // message itself when neither can give), so that sessions whose
    // browsers never connect cannot grow the server's memory, one by one or
    // many together. Once bound, the websocket's own queue is bounded in
    // bytes (Web::ServerSettings::websocketQueueBytes).
    void sendMessageToClient(Message message);
    void sendMessageToClient(std::string message);
    // A message of the session's tag values (a push, a registration's
    // current values). Unlike other messages such a one is dropped at no
    // loss: once one is, the session's registered values are to be read
    // afresh when its websocket opens (valuesToRead), and the values still
    // waiting, older than those, are dropped with it and kept no more.
    void sendValues(Message message);
    // The current values of a registration. While no websocket is bound, the
    // values of an earlier registration still waiting are dropped: the new
    // message holds every element now registered, and a client that
    // registers again and again without a websocket holds one such message.
    void sendRegisteredValues(std::string message);
    // Whether values were dropped while no websocket was bound, so that the
    // registered values are to be read and sent again; asking clears it.
    bool takeValuesToRead() { return std::exchange(valuesDropped, false); }
    // The registered values are to be read and sent when the websocket
    // opens (those of a large registration after its first message): values
    // sent until then are not kept.
    void readValuesWhenOpen() {
        if (!websocket) valuesDropped = true;
    }

    // Binds the websocket (replacing an earlier one) and sends what waited,
    // oldest first.
    void initWebsocketConnection(Web::WebsocketConnectionPtr connection);
    // Closes the bound websocket, if any, and forgets it.
    void closeWebsocket(std::uint16_t code, std::string const& reason);
    // The session left its table: its websocket is closed and what waited
    // for it gives its room in the server's budget back at once. Work
    // queued for it before its end (a push's message, a registration's
    // values) may still hold the object; that work finds it ended and
    // costs nothing, since no websocket can ever bind to it again.
    void end(std::uint16_t code);
    bool ended() const { return hasEnded; }
    Web::WebsocketConnectionPtr const& connection() const { return websocket; }

    std::size_t pendingMessageCount() const { return pendingMessages.size(); }
    std::size_t pendingMessageBytes() const { return pendingBytes; }
    std::size_t droppedMessageCount() const { return droppedMessages; }

    // The websocket keep-alive is the only sign of life. A steady clock, so
    // that setting the device's clock (at boot, by NTP) ends no session.
    Clock::time_point lastRequestTime() const { return lastSignOfLife; }
    void touch() { lastSignOfLife = Clock::now(); }

    // Null until the first "/RegisterTags".
    std::shared_ptr<Registrations const> registrations;
    // The open grids by their RequestControlId.
    std::unordered_map<std::string, GridStoredData> gridData;
    // The language of the alert texts chosen with "/SetLanguage", and when
    // the message box was last closed; both go with the session.
    std::optional<std::string> language;
    std::optional<TimePoint> messageBoxClosed;

private:
    void keep(Message message, bool values);
    void dropOldestPending();
    // Values dropped: those still waiting go too, and the rest are read
    // again when the websocket opens.
    void dropValues();
    void holdPending(std::size_t bytes);

    std::uint32_t const sessionId;
    std::uint64_t const browserKey;
    std::string const peerAddress;
    std::string const peerGroup;
    std::size_t const pendingLimit;
    std::shared_ptr<PendingRoom> const pendingRoom;
    struct Pending {
        Message message;
        // A message of tag values (sendValues).
        bool values = false;
    };
    std::deque<Pending> pendingMessages;
    std::size_t pendingBytes = 0;
    // The values of the last registration among pendingMessages, if any.
    Message pendingRegisteredValues;
    std::size_t droppedMessages = 0;
    bool valuesDropped = false;
    bool hasEnded = false;
    Clock::time_point lastSignOfLife;
    Web::WebsocketConnectionPtr websocket;
};

}  // namespace OstrelIot::TessalWebserver
