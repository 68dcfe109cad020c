#include "SessionManagement.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace OstrelIot::TessalWebserver {

SessionManagement::SessionManagement(std::shared_ptr<ServiceAsioHandler> serviceAsioHandler,
                                     std::shared_ptr<IBroker> broker, std::shared_ptr<SessionIds> sessionIds,
                                     SessionLimits limits)
    : serviceAsioHandler(std::move(serviceAsioHandler)),
      broker(std::move(broker)),
      sessionIds(std::move(sessionIds)),
      limits(limits),
      pendingRoom(std::make_shared<PendingRoom>(limits.pendingBytesPerServer)),
      requestWorker(std::make_unique<RequestWorker>(this->serviceAsioHandler, limits.loopBodyBytes)) {}

std::shared_ptr<SessionManagement> SessionManagement::create(std::shared_ptr<ServiceAsioHandler> serviceAsioHandler,
                                                             std::shared_ptr<IBroker> broker,
                                                             std::shared_ptr<SessionIds> sessionIds,
                                                             SessionLimits limits) {
    std::shared_ptr<SessionManagement> table(
        new SessionManagement(std::move(serviceAsioHandler), std::move(broker), std::move(sessionIds), limits));
    table->armSweep();
    return table;
}

std::shared_ptr<Session> SessionManagement::addSession(std::string const& remoteAddress) {
    if (sessions.size() < std::max<std::size_t>(limits.maxSessions, 1)) {
        reportedEnding = false;
    } else if (!makeRoom()) {
        if (!reportedRefusing) {
            spdlog::warn(
                "tessal-webserver: {} sessions are open, the most allowed, and all of them have a live "
                "websocket; refusing new sessions (first from {})",
                sessions.size(), remoteAddress);
            reportedRefusing = true;
        }
        return nullptr;
    }
    reportedRefusing = false;
    auto const taken = sessionIds->take();
    auto session =
        std::make_shared<Session>(taken.id, taken.key, remoteAddress, limits.maxPendingMessages, pendingRoom);
    sessions.emplace(taken.id, session);
    return session;
}

// A session without a websocket shows nothing to anyone yet (or its browser
// went away before connecting); of those the silentest, which is the oldest
// since only the websocket's keep-alive refreshes a session. Next comes a
// websocket that kept silent past the time-out, which the sweep would end
// anyway.
bool SessionManagement::makeRoom() {
    auto const now = Session::Clock::now();
    auto const timeout = std::chrono::milliseconds(limits.connectionTimeout);
    std::shared_ptr<Session> unbound;
    std::shared_ptr<Session> silent;
    for (auto const& [id, session] : sessions) {
        bool const bound = session->connection() != nullptr;
        if (bound && session->lastRequestTime() + timeout >= now) continue;  // alive
        auto& candidate = bound ? silent : unbound;
        if (!candidate || session->lastRequestTime() < candidate->lastRequestTime()) candidate = session;
    }
    auto const chosen = unbound ? unbound : silent;
    if (!chosen) return false;
    if (!reportedEnding) {
        spdlog::warn(
            "tessal-webserver: {} sessions are open, the most allowed; ending session {} of {}, silent for "
            "{} ms, {}",
            sessions.size(), chosen->id(), chosen->remoteAddress(),
            std::chrono::duration_cast<std::chrono::milliseconds>(now - chosen->lastRequestTime()).count(),
            unbound ? "which has no websocket" : "whose websocket gave no keep-alive in time");
        reportedEnding = true;
    }
    removeSession(chosen);
    return true;
}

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
    session->closeWebsocket(CLOSE_CODE, {});
    auto const found = sessions.find(session->id());
    if (found == sessions.end() || found->second != session) return;
    sessions.erase(found);
    session->end(CLOSE_CODE);
    sessionIds->release(session->id());
    if (session->droppedMessageCount() > 0) {
        spdlog::warn("tessal-webserver: Session {} ended; {} messages for it were dropped while no websocket was open",
                     session->id(), session->droppedMessageCount());
    }
    broker->getSessionClosedHandler()->onSessionClosed(session->id());
}

void SessionManagement::removeSession(std::uint32_t id) {
    if (auto session = findSession(id)) removeSession(session);
}

void SessionManagement::checkLastRequestTimes() {
    auto const now = Session::Clock::now();
    auto const timeout = std::chrono::milliseconds(limits.connectionTimeout);
    for (auto const& session : allSession()) {
        if (session->lastRequestTime() + timeout < now) removeSession(session);
    }
}

// The timer cannot be cancelled: it holds the table weakly, so a table that
// ended with its server stops the chain.
void SessionManagement::armSweep() {
    serviceAsioHandler->callInContextTimer(static_cast<unsigned long long>(limits.sweepPeriod.count()),
                                           [weak = weak_from_this()] {
                                               auto table = weak.lock();
                                               if (!table) return;
                                               // Re-armed first: a failing sweep must not end the chain.
                                               table->armSweep();
                                               table->checkLastRequestTimes();
                                           });
}

}  // namespace OstrelIot::TessalWebserver
