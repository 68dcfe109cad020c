#pragma once

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/web/Websocket.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace OstrelIot::TagEditorWebserver {

// What a feed sends a connection on connect (every current value, every
// definition) grows with the project: tens of MB, more than the server lets
// all its websockets hold. It goes in steps of about STEP_BYTES, and the next
// step is made only once the connection has written all but ROOM of what
// waits: a client that reads gets everything, one that does not holds its
// place and what was last sent, never the project.
struct FeedSteps {
    // Bytes of one step's messages, and the largest message that several
    // small pieces are joined into.
    static constexpr std::size_t STEP_BYTES = 64 * 1024;
    static constexpr std::size_t ROOM = 256 * 1024;
    // How soon a connection without room is looked at again: at first soon,
    // then, while it writes nothing, ever later up to MAX_RETRY_MS, so that
    // a client that stopped reading costs the loop a wake-up a second, not
    // fifty. The web layer tells nobody when a queue drains.
    static constexpr unsigned long long RETRY_MS = 20;
    static constexpr unsigned long long MAX_RETRY_MS = 1000;
    // A connection that writes nothing of its queue for this long is closed
    // (1013): it would hold its place and what its feed keeps for it for as
    // long as it stays connected. A client that reads, however slowly,
    // writes something within it.
    static constexpr std::chrono::seconds STALL{30};

    static bool hasRoom(Web::WebsocketConnection const& connection) { return connection.queuedBytes() <= ROOM; }

    using Step = std::function<void(Web::WebsocketConnectionPtr const&)>;

    // step(connection) on the loop, at once behind what the loop already has
    // queued. Nothing once the connection or the handler (`alive`) has gone.
    static void schedule(ServiceAsioHandler& loop, std::weak_ptr<int> alive,
                         Web::WebsocketConnectionPtr const& connection, Step step) {
        loop.callInContext([alive = std::move(alive), weak = std::weak_ptr(connection), step = std::move(step)] {
            auto const connection = weak.lock();
            if (connection && !alive.expired()) step(connection);
        });
    }

    // step(connection) on the loop once the connection has room.
    static void whenRoom(ServiceAsioHandler& loop, std::weak_ptr<int> alive,
                         Web::WebsocketConnectionPtr const& connection, Step step) {
        auto const wait = std::make_shared<Wait>(Wait{loop, std::move(alive), connection, std::move(step), RETRY_MS,
                                                      connection->queuedBytes(), std::chrono::steady_clock::now()});
        Wait::arm(wait);
    }

private:
    struct Wait {
        ServiceAsioHandler& loop;
        std::weak_ptr<int> alive;
        std::weak_ptr<Web::WebsocketConnection> connection;
        Step step;
        unsigned long long delay;
        std::size_t queued;
        std::chrono::steady_clock::time_point wroteLast;

        static void arm(std::shared_ptr<Wait> const& wait) {
            wait->loop.callInContextTimer(wait->delay, [wait] { look(wait); });
        }
        static void look(std::shared_ptr<Wait> const& wait) {
            auto const connection = wait->connection.lock();
            if (!connection || wait->alive.expired()) return;
            auto const queued = connection->queuedBytes();
            if (queued <= ROOM) return wait->step(connection);
            auto const now = std::chrono::steady_clock::now();
            if (queued < wait->queued) {
                wait->wroteLast = now;
                wait->delay = RETRY_MS;
            } else if (now - wait->wroteLast > STALL) {
                return connection->close(1013, "the client does not read");
            } else {
                wait->delay = std::min(wait->delay * 2, MAX_RETRY_MS);
            }
            wait->queued = queued;
            arm(wait);
        }
    };
};

}  // namespace OstrelIot::TagEditorWebserver
