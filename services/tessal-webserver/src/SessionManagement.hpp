#pragma once

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/TessalWebserverSessionInformation.hpp"
#include "ostrel/core/ByteBudget.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "RequestWorker.hpp"
#include "Session.hpp"
#include "SessionIds.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::TessalWebserver {

struct SessionLimits {
    // Allowed silence of a session's websocket (no keep-alive) in ms.
    std::uint32_t connectionTimeout = 8000;
    // Open sessions of one server. A new one beyond it ends a session without
    // a websocket (the oldest), else one whose websocket kept silent past the
    // time-out; when every session has a live websocket it is refused.
    std::size_t maxSessions = 1000;
    // Open sessions of one remote address, within maxSessions, and a quarter
    // of it kept for addresses holding few (ByteBudget's share and reserve).
    // A live screen holds its websocket, one of the address's connections,
    // so the server's connection share is the default: beyond it an address
    // ends its own sessions without a live websocket, never another's, and
    // one client opening sessions as fast as it can cannot end a newcomer's
    // session before its websocket opens, nor fill the table.
    std::size_t maxSessionsPerAddress = 64;
    // Messages a session keeps while its websocket is not open.
    std::size_t maxPendingMessages = 1000;
    // Bytes of the messages all sessions of one server keep while their
    // websockets are not open: each may keep Session::PENDING_BYTE_LIMIT,
    // and a thousand sessions opened by one client would otherwise hold
    // 16 GiB. Past it the session that holds the most gives its oldest
    // (PendingRoom), and dropped tag values are read again when the
    // websocket opens. A screen opens its websocket right after its session, so
    // little waits at any time: its first values (one slice of at most
    // TagHandling::FIRST_VALUES_SLICE_BYTES) and perhaps a grid's change.
    // Twice one session's own limit leaves room for a hundred screens
    // starting together. It stays well below what one client may make the
    // process grow by (64 MB): at 64 MiB sessions that never connect took
    // the process 72 MB up by themselves; and it lies within the budget the
    // server's other holders share (heldForClients), since a client fills
    // them at the same time.
    std::size_t pendingBytesPerServer = 2 * Session::PENDING_BYTE_LIMIT;
    // Period of the sweep that ends silent sessions.
    std::chrono::milliseconds sweepPeriod{5000};
    // Request bodies up to this are read on the loop, larger ones off it
    // (RequestWorker).
    std::size_t loopBodyBytes = RequestWorker::LOOP_BODY_BYTES;
    // The budget that the holders of the server's sessions which their
    // clients grow share with the server's answers (the messages waiting
    // for websockets, the grids' filters, the registrations and their
    // first values), each within its own bound besides: one client filling
    // them all at once would otherwise make the process hold their sum.
    // None, each holder bounded alone, when not set.
    std::shared_ptr<ByteBudget const> heldForClients{};
    // The operator service's: its answers' own budget (the web layer's
    // answerBudget, 48 MiB), which the sessions' holders now share, so that
    // with the sessions' copies of local tags (LocalTagCopies::BUDGET) one
    // client's attack on every holder stays within 64 MB. One remote address
    // holds at most three quarters of it, and the last quarter is kept for
    // addresses that then hold little (ByteBudget's reserve), so that a
    // client filling its holders leaves a newcomer's screen its first
    // values, grids and pages.
    static constexpr std::size_t HELD_FOR_CLIENTS_BYTES = 48 * 1024 * 1024;
    static constexpr std::size_t HELD_FOR_CLIENTS_BYTES_PER_ADDRESS = HELD_FOR_CLIENTS_BYTES / 4 * 3;
};

// The operator sessions of one server. Every end of a session closes its
// websocket and is published through ISessionClosedHandler, so that the
// other services drop what they keep for it. Used on the service's loop only.
class SessionManagement : public std::enable_shared_from_this<SessionManagement> {
public:
    // Arms the sweep on the loop.
    static std::shared_ptr<SessionManagement> create(std::shared_ptr<ServiceAsioHandler> serviceAsioHandler,
                                                     std::shared_ptr<IBroker> broker,
                                                     std::shared_ptr<SessionIds> sessionIds, SessionLimits limits);

    // Null when the table is full of sessions whose websockets are alive: an
    // operator who watches the plant is never thrown out for a newcomer.
    std::shared_ptr<Session> addSession(std::string const& remoteAddress);
    std::shared_ptr<Session> findSession(std::uint32_t id) const;
    // As a browser names it; null for any other number.
    std::shared_ptr<Session> findSessionByKey(std::uint64_t key) const;
    // In ascending id order.
    std::vector<std::shared_ptr<Session>> allSession() const;
    // The same without a copy, for a look that ends no session and opens
    // none: a copy of a full table is a thousand counted references.
    std::map<std::uint32_t, std::shared_ptr<Session>> const& openSessions() const { return sessions; }
    std::size_t sessionCount() const { return sessions.size(); }
    // The ids of both servers, with the count of unknown ids per address.
    SessionIds& ids() const { return *sessionIds; }
    // Where the routes of this server's sessions parse and check large
    // requests, off the loop.
    RequestWorker& requests() const { return *requestWorker; }
    // The budget the holders of this server's sessions lie within, or null
    // (SessionLimits::heldForClients).
    ByteBudget const* sharedBudget() const { return limits.heldForClients.get(); }
    void updateLasRequestTime(Session& session) const { session.touch(); }
    std::vector<TessalWebserverSessionInformation> getCurrentSessionInformation() const;

    // Ends the session if it is still this table's session of its id; a
    // session that ended before is not ended (nor published) again, so a late
    // websocket close can never end a newer session that got the same id.
    void removeSession(std::shared_ptr<Session> const& session);
    void removeSession(std::uint32_t id);
    // Ends every session whose websocket kept silent for longer than the
    // connection time-out, then re-arms itself.
    void checkLastRequestTimes();

    // A websocket that a session's end closes gets this status: the
    // protocol reserves the codes below 1000.
    static constexpr std::uint16_t CLOSE_CODE = 1008;

private:
    SessionManagement(std::shared_ptr<ServiceAsioHandler> serviceAsioHandler, std::shared_ptr<IBroker> broker,
                      std::shared_ptr<SessionIds> sessionIds, SessionLimits limits);
    void armSweep();
    // Ends the session that least needs its place, of the address when one
    // is given, else of any other; false when every such session has a live
    // websocket.
    bool makeRoom(std::string const* ofAddress);
    void reportEnding(Session const& chosen, bool unbound, std::string const* ofAddress);
    void reportRefusing(std::string const& remoteAddress);

    std::shared_ptr<ServiceAsioHandler> const serviceAsioHandler;
    std::shared_ptr<IBroker> const broker;
    std::shared_ptr<SessionIds> const sessionIds;
    SessionLimits const limits;
    std::shared_ptr<PendingRoom> const pendingRoom;
    std::unique_ptr<RequestWorker> const requestWorker;
    std::map<std::uint32_t, std::shared_ptr<Session>> sessions;
    // One unit per session in the table, by remote address.
    ByteBudget places;
    // A flood of new sessions is reported once, not once per session: these
    // hold while the table stays full.
    bool reportedEnding = false;
    bool reportedRefusing = false;
    // Sessions an address ends or is refused past its share: a line per
    // burst (at most ten a minute).
    LogRepeatLimiter addressLines;
};

}  // namespace OstrelIot::TessalWebserver
