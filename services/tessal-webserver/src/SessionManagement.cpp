/*
 * Keeps one server's table of operator sessions and the count of places each address group holds
 * in it. addSession takes a place, then an id, then enters the session; when it gets no place,
 * makeRoom picks a session to end. The sweep, makeRoom and outside callers end sessions through
 * removeSession, which gives back the entry, the place and the id before it publishes the end. The
 * table and the count must change together, or addresses would be refused for sessions that are
 * gone.
 */
#include "SessionManagement.hpp"

#include "ostrel/core/AddressGroup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace OstrelIot::TessalWebserver {

// Limits of 0 are raised to 1, so that a place can exist at all. The worker is given
// this->serviceAsioHandler because the parameter of that name has already been moved from.
SessionManagement::SessionManagement(std::shared_ptr<ServiceAsioHandler> serviceAsioHandler,
                                     std::shared_ptr<IBroker> broker, std::shared_ptr<SessionIds> sessionIds,
                                     SessionLimits limits)
    : serviceAsioHandler(std::move(serviceAsioHandler)),
      broker(std::move(broker)),
      sessionIds(std::move(sessionIds)),
      limits(limits),
      pendingRoom(std::make_shared<PendingRoom>(limits.pendingBytesPerServer, limits.heldForClients.get())),
      requestWorker(std::make_unique<RequestWorker>(this->serviceAsioHandler, limits.loopBodyBytes)),
      places(std::max<std::size_t>(limits.maxSessions, 1), std::max<std::size_t>(limits.maxSessionsPerAddress, 1)) {}

std::shared_ptr<SessionManagement> SessionManagement::create(std::shared_ptr<ServiceAsioHandler> serviceAsioHandler,
                                                             std::shared_ptr<IBroker> broker,
                                                             std::shared_ptr<SessionIds> sessionIds,
                                                             SessionLimits limits) {
    std::shared_ptr<SessionManagement> table(
        new SessionManagement(std::move(serviceAsioHandler), std::move(broker), std::move(sessionIds), limits));
    // Not in the constructor: weak_from_this is empty until a shared_ptr owns the table, and the
    // first timer would then find nothing to lock and end the chain.
    table->armSweep();
    return table;
}

// An address past its share, or past where the room kept for newcomers
// begins, makes room among its own sessions. Only when the whole table is
// full does a session of another address go, and only for an address that
// then gets the place.
std::shared_ptr<Session> SessionManagement::addSession(std::string const& remoteAddress) {
    if (places.held() < places.limit) reportedEnding = false;
    auto const group = addressGroupOf(remoteAddress);
    // The order matters, since makeRoom ends a session as it answers: it is asked only after a
    // plain hold failed, and for other addresses' sessions only after fits agreed. With 1000 of
    // 1000 places held, an address without sessions fails the first hold, finds none of its own to
    // end, and comes to the third way.
    bool const placed = places.hold(group, 1) || (makeRoom(&group) && places.hold(group, 1)) ||
                        (places.held() >= places.limit && places.fits(group, 1, 1) && makeRoom(nullptr) &&
                         places.hold(group, 1));
    if (!placed) {
        reportRefusing(group);
        return nullptr;
    }
    // A session that got in ends the spell of refusals, so the next refusal at a full table is
    // logged again.
    reportedRefusing = false;
    // The place is counted before the session exists. When take throws, it must be given back, or
    // the address would hold it with no session to release it.
    try {
        auto const taken = sessionIds->take();
        auto session =
            std::make_shared<Session>(taken.id, taken.key, remoteAddress, limits.maxPendingMessages, pendingRoom);
        // The id cannot be in the table already: take passes over live ids, and removeSession
        // erases the entry before it releases the id.
        sessions.emplace(taken.id, session);
        return session;
    } catch (...) {
        places.release(group, 1);
        throw;
    }
}

// Expects the address group, as addSession passes it, because places counts by group. A full table
// is logged once until a session gets in; an address stopped by its own share is logged through
// the limiter instead.
void SessionManagement::reportRefusing(std::string const& remoteAddress) {
    if (places.held() >= places.limit) {
        if (reportedRefusing) return;
        spdlog::warn(
            "tessal-webserver: {} sessions are open, the most allowed, and all of them have a live "
            "websocket; refusing new sessions (first from {})",
            sessions.size(), remoteAddress);
        reportedRefusing = true;
        return;
    }
    if (auto const note = addressLines.admit("sessions refused to one address")) {
        spdlog::warn(
            "tessal-webserver: {} sessions of {} are open, all of them with a live websocket, and it may open no "
            "more now ({} of {} open, the last {} kept for addresses holding at most {}); refusing its new "
            "sessions{}",
            places.heldBy(remoteAddress), remoteAddress, places.held(), places.limit, places.reserve, places.newcomer,
            *note);
    }
}

// A session without a websocket shows nothing to anyone yet (or its browser
// went away before connecting); of those the silentest, which is the oldest
// since only the websocket's keep-alive refreshes a session. Next comes a
// websocket that kept silent past the time-out, which the sweep would end
// anyway.
bool SessionManagement::makeRoom(std::string const* ofAddress) {
    auto const now = Session::Clock::now();
    auto const timeout = std::chrono::milliseconds(limits.connectionTimeout);
    std::shared_ptr<Session> unbound;
    std::shared_ptr<Session> silent;
    for (auto const& [id, session] : sessions) {
        if (ofAddress && session->addressGroup() != *ofAddress) continue;
        bool const bound = session->connection() != nullptr;
        // The exact opposite of the sweep's test, so both agree on who is alive: with a time-out
        // of 8000 ms, a websocket silent for exactly 8000 ms is kept by both.
        if (bound && session->lastRequestTime() + timeout >= now) continue;  // alive
        auto& candidate = bound ? silent : unbound;
        // On equal times the first one found stays, which is the lower id, as the map is walked in
        // ascending order.
        if (!candidate || session->lastRequestTime() < candidate->lastRequestTime()) candidate = session;
    }
    auto const chosen = unbound ? unbound : silent;
    if (!chosen) return false;
    // Reported before the removal, which lowers the counts that the report prints and by which it
    // tells a full table from a full share.
    reportEnding(*chosen, chosen == unbound, ofAddress);
    removeSession(chosen);
    return true;
}

void SessionManagement::reportEnding(Session const& chosen, bool unbound, std::string const* ofAddress) {
    auto const silentFor =
        std::chrono::duration_cast<std::chrono::milliseconds>(Session::Clock::now() - chosen.lastRequestTime()).count();
    char const* const why = unbound ? "which has no websocket" : "whose websocket gave no keep-alive in time";
    if (places.held() >= places.limit) {
        if (reportedEnding) return;
        spdlog::warn(
            "tessal-webserver: {} sessions are open, the most allowed; ending session {} of {}, silent for "
            "{} ms, {}",
            sessions.size(), chosen.id(), chosen.remoteAddress(), silentFor, why);
        reportedEnding = true;
        return;
    }
    // addSession passes no address only when the table is full, which returned above; past this
    // line the address can be dereferenced.
    if (!ofAddress) return;
    auto const note = addressLines.admit("sessions ended for one address");
    if (!note) return;
    spdlog::warn(
        "tessal-webserver: {} sessions of {} are open, the most it may hold now ({} of {} open, the last {} kept for "
        "addresses holding at most {}); ending its session {}, silent for {} ms, {}{}",
        places.heldBy(*ofAddress), *ofAddress, places.held(), places.limit, places.reserve, places.newcomer,
        chosen.id(), silentFor, why, *note);
}

// The low 31 bits find the session, but the whole key must match. For id 5 with the key (3 << 32)
// | 5, both a plain 5 and (4 << 32) | 5 find the session and still give null.
std::shared_ptr<Session> SessionManagement::findSessionByKey(std::uint64_t key) const {
    auto session = findSession(SessionIds::idOfKey(key));
    return session && session->key() == key ? session : nullptr;
}

std::shared_ptr<Session> SessionManagement::findSession(std::uint32_t id) const {
    auto const found = sessions.find(id);
    return found == sessions.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Session>> SessionManagement::allSession() const {
    std::vector<std::shared_ptr<Session>> all;
    all.reserve(sessions.size());
    for (auto const& [id, session] : sessions) all.push_back(session);
    return all;
}

std::vector<TessalWebserverSessionInformation> SessionManagement::getCurrentSessionInformation() const {
    std::vector<TessalWebserverSessionInformation> list;
    list.reserve(sessions.size());
    for (auto const& [id, session] : sessions) {
        list.push_back({.ip = session->remoteAddress(), .sessionId = id});
    }
    return list;
}

void SessionManagement::removeSession(std::shared_ptr<Session> const& session) {
    if (!session) return;
    // Comes before the table is checked, so that a session that already left it has its websocket
    // closed too.
    session->closeWebsocket(CLOSE_CODE, {});
    auto const found = sessions.find(session->id());
    if (found == sessions.end() || found->second != session) return;
    // The argument must not be a reference to the table's own entry, which this erase destroys
    // while the lines below still use the session. The callers here pass a pointer of their own.
    sessions.erase(found);
    // Must name the group that addSession held the place under, or that address would keep a place
    // it no longer uses.
    places.release(session->addressGroup(), 1);
    session->end(CLOSE_CODE);
    sessionIds->release(session->id());
    if (session->droppedMessageCount() > 0) {
        // Sessions that never open their websocket can be made at will.
        if (auto const note = addressLines.admit("messages dropped for an ended session")) {
            spdlog::warn(
                "tessal-webserver: Session {} ended; {} messages for it were dropped while no websocket was open{}",
                session->id(), session->droppedMessageCount(), *note);
        }
    }
    // Published last, when findSession no longer gives the session and its place is free for
    // another.
    broker->getSessionClosedHandler()->onSessionClosed(session->id());
}

void SessionManagement::removeSession(std::uint32_t id) {
    if (auto session = findSession(id)) removeSession(session);
}

void SessionManagement::checkLastRequestTimes() {
    auto const now = Session::Clock::now();
    auto const timeout = std::chrono::milliseconds(limits.connectionTimeout);
    // Walks a copy, since removeSession erases from the map. Sessions without a websocket are held
    // to the same time-out. With the defaults and a punctual timer, a session last heard at a
    // sweep passes the next one at 5000 ms and ends at the one at 10000 ms.
    for (auto const& session : allSession()) {
        if (session->lastRequestTime() + timeout < now) removeSession(session);
    }
}

// The timer cannot be cancelled: it holds the table weakly, so a table that
// ended with its server stops the chain.
void SessionManagement::armSweep() {
    serviceAsioHandler->callInContextTimer(static_cast<unsigned long long>(limits.sweepPeriod.count()),
                                           [weak = weak_from_this()] {
                                               // The locked pointer also keeps the table alive
                                               // until the sweep has finished.
                                               auto table = weak.lock();
                                               if (!table) return;
                                               // Re-armed first: a failing sweep must not end the chain.
                                               table->armSweep();
                                               table->checkLastRequestTimes();
                                           });
}

}  // namespace OstrelIot::TessalWebserver
