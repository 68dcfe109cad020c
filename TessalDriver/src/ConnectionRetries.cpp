/*
 * Decides whether a lost connection may be restarted at once or has to wait, and numbers
 * connection attempts so that an outdated one can be recognised. Pacing exists twice: once for
 * restarts as a whole and once per connection name. FirstPaced is returned once at the start of a
 * paced run, Paced after that.
 */
#include "ostrel/driver/ConnectionRetries.hpp"

#include <utility>

std::uint64_t ConnectionRetries::begin(std::string const& connectionName) {
    // One counter serves every name, so a newer attempt makes the older number of that name stale.
    auto const attempt = ++attemptCounter;
    attempts.insert_or_assign(connectionName, attempt);
    return attempt;
}

bool ConnectionRetries::isCurrent(std::string const& connectionName, std::uint64_t attempt) const {
    auto const current = attempts.find(connectionName);
    return current != attempts.end() && current->second == attempt;
}

ConnectionRetries::Restart ConnectionRetries::restartAfterLoss(Clock::time_point now, std::chrono::milliseconds delay) {
    // Paced calls leave lastRestart alone: with a 5 s delay and a restart at 0 s, losses at 3, 4
    // and 5 s give FirstPaced, Paced, Now.
    if (lastRestart && now - *lastRestart < delay) {
        if (restartsPaced) return Restart::Paced;
        restartsPaced = true;
        return Restart::FirstPaced;
    }
    restartsPaced = false;
    lastRestart = now;
    return Restart::Now;
}

void ConnectionRetries::resetRestarts() {
    lastRestart.reset();
    restartsPaced = false;
}

void ConnectionRetries::connected(std::string const& connectionName, Clock::time_point now) {
    auto& link = links[connectionName];
    if (link.lost) {
        link.reconnectedAt = now;
    } else {
        // A first connect (of a new configuration): nothing to pace.
        link.reconnectedAt.reset();
        link.paced = false;
    }
    link.lost = false;
}

ConnectionRetries::Restart ConnectionRetries::reconnectAfterLoss(std::string const& connectionName,
                                                                 Clock::time_point now,
                                                                 std::chrono::milliseconds delay) {
    auto& link = links[connectionName];
    link.lost = true;
    // A second loss report before the next connect keeps the pace it has.
    auto const reconnectedAt = std::exchange(link.reconnectedAt, std::nullopt);
    if (!reconnectedAt) return link.paced ? Restart::Paced : Restart::Now;
    // With a 5 s delay, a reconnect that lasted 2 s is paced; one that lasted 5 s ends the pacing.
    if (now - *reconnectedAt >= delay) {
        link.paced = false;
        return Restart::Now;
    }
    if (link.paced) return Restart::Paced;
    link.paced = true;
    return Restart::FirstPaced;
}
