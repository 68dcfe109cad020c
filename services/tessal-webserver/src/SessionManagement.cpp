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
      limits(limits) {}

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
    if (sessions.size() >= std::max<std::size_t>(limits.maxSessions, 1)) endSilentestSession();
    auto const id = sessionIds->take();
    auto session = std::make_shared<Session>(id, remoteAddress, limits.maxPendingMessages);
    sessions.emplace(id, session);
    return session;
}

void SessionManagement::endSilentestSession() {
    auto const silentest = std::min_element(sessions.begin(), sessions.end(), [](auto const& a, auto const& b) {
        return a.second->lastRequestTime() < b.second->lastRequestTime();
    });
    if (silentest == sessions.end()) return;
    auto const session = silentest->second;
    spdlog::warn("tessal-webserver: {} sessions are open, the most allowed; ending session {} of {}, silent for {} ms",
                 sessions.size(), session->id(), session->remoteAddress(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(Session::Clock::now() -
                                                                       session->lastRequestTime())
                     .count());
    removeSession(session);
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
