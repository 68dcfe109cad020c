#include "ostrel/driver/ConnectionRetries.hpp"

std::uint64_t ConnectionRetries::begin(std::string const& connectionName) {
    auto const attempt = ++attemptCounter;
    attempts.insert_or_assign(connectionName, attempt);
    return attempt;
}

bool ConnectionRetries::isCurrent(std::string const& connectionName, std::uint64_t attempt) const {
    auto const current = attempts.find(connectionName);
    return current != attempts.end() && current->second == attempt;
}

ConnectionRetries::Restart ConnectionRetries::restartAfterLoss(Clock::time_point now, std::chrono::milliseconds delay) {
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
