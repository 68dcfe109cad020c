#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

// When a polling driver tries a device again: the current attempt of each
// connection, so that only the newest retry chain of a connection goes on,
// and the pace of restarts after every connection was lost. Used on the
// driver thread only.
class ConnectionRetries {
public:
    using Clock = std::chrono::steady_clock;

    // A new attempt of the connection; it supersedes any retry chain of the
    // same connection, so that repeated connection sets or losses never
    // multiply the retries.
    std::uint64_t begin(std::string const& connectionName);
    // Whether the attempt is still the connection's newest.
    bool isCurrent(std::string const& connectionName, std::uint64_t attempt) const;

    // A device that answers a start but fails every read right after it
    // would be restarted at once, over and over. Once a restart is lost
    // again within the retry delay, the restarts keep that pace until a run
    // outlives it.
    enum class Restart {
        Now,
        // After the delay; FirstPaced the first time in a row, to be logged.
        FirstPaced,
        Paced,
    };
    // How the restart after losing every connection goes; a restart now
    // counts as begun.
    Restart restartAfterLoss(Clock::time_point now, std::chrono::milliseconds delay);
    // A paced restart begins.
    void restartBegins(Clock::time_point now) { lastRestart = now; }
    // A new start of the driver: nothing is paced.
    void resetRestarts();

    // The same pace for one connection: a device that takes the connection
    // but drops it at its first request would be reconnected at every poll.
    // The connection is up.
    void connected(std::string const& connectionName, Clock::time_point now);
    // How the reconnect after losing the connection goes: Now after a link
    // that was the connection's first, or that outlived the delay; paced
    // after a reconnect lost again within the delay, and for as long as
    // reconnects keep being lost that fast.
    Restart reconnectAfterLoss(std::string const& connectionName, Clock::time_point now,
                               std::chrono::milliseconds delay);

private:
    std::uint64_t attemptCounter = 0;
    std::unordered_map<std::string, std::uint64_t> attempts;
    std::optional<Clock::time_point> lastRestart;
    bool restartsPaced = false;
    struct Link {
        // When the link now up was made again after a loss.
        std::optional<Clock::time_point> reconnectedAt;
        // Lost, and not connected since.
        bool lost = false;
        bool paced = false;
    };
    // One entry per connection name that ever connected: the configured
    // connections, and those of earlier configurations of this run.
    std::unordered_map<std::string, Link> links;
};
