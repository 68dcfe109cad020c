#pragma once

#include "ostrel/web/Websocket.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace OstrelIot::Web {

// What a server sends one websocket at once on its own (a screen's current
// values, a feed's every definition) grows with the project: tens of MB,
// more than the server lets all its websockets hold, and minutes of its
// loop were it written in one go. It goes in steps of about STEP_BYTES, one
// per turn of the loop, and the next step is made only once the connection
// has written all but ROOM of what waits: a client that reads gets
// everything, one that does not holds its place and what was last sent,
// never the project, and is never closed for the size of what it asked.
struct SendSteps {
    // Bytes of one step's messages: a few hundred microseconds of the loop.
    static constexpr std::size_t STEP_BYTES = 64 * 1024;
    static constexpr std::size_t ROOM = 256 * 1024;
    // How soon a connection without room is looked at again: at first soon,
    // then, while it writes nothing, ever later up to MAX_RETRY, so that a
    // client that stopped reading costs the loop a wake-up a second, not
    // fifty. The web layer tells nobody when a queue drains.
    static constexpr std::chrono::milliseconds RETRY{20};
    static constexpr std::chrono::milliseconds MAX_RETRY{1000};

    using Clock = std::chrono::steady_clock;

    static bool hasRoom(WebsocketConnection const& connection) { return connection.queuedBytes() <= ROOM; }

    // A connection without room, as its sender watches it between looks.
    class Wait {
    public:
        explicit Wait(WebsocketConnection const& connection, Clock::time_point now = Clock::now())
            : queued(connection.queuedBytes()), wroteLast(now) {}

        // Whether it has room now. Otherwise the next look comes at once
        // again after RETRY when it wrote something since the last, or
        // twice as late as the last one when it did not.
        bool look(WebsocketConnection const& connection, Clock::time_point now = Clock::now()) {
            auto const nowQueued = connection.queuedBytes();
            if (nowQueued <= ROOM) return true;
            if (nowQueued < queued) {
                wroteLast = now;
                wait = RETRY;
            } else {
                wait = std::min(wait * 2, MAX_RETRY);
            }
            queued = nowQueued;
            return false;
        }
        std::chrono::milliseconds delay() const { return wait; }
        // How long it has written nothing of its queue.
        Clock::duration silentFor(Clock::time_point now = Clock::now()) const { return now - wroteLast; }

    private:
        std::size_t queued;
        Clock::time_point wroteLast;
        std::chrono::milliseconds wait = RETRY;
    };

    using Post = std::function<void(std::function<void()>)>;
    using PostAfter = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
    using Step = std::function<void(WebsocketConnectionPtr const&)>;

    // step(connection) through `post` (at once behind what the loop already
    // has queued). Nothing once the connection or the sender (`alive`) has
    // gone.
    static void next(Post const& post, std::weak_ptr<void const> alive, WebsocketConnectionPtr const& connection,
                     Step step) {
        post([alive = std::move(alive), weak = std::weak_ptr(connection), step = std::move(step)] {
            auto const connection = weak.lock();
            if (connection && !alive.expired()) step(connection);
        });
    }

    // step(connection) once the connection has room, looked at through
    // `postAfter`; stalled(connection) instead once it has written nothing
    // of its queue for `stall`.
    static void whenRoom(PostAfter postAfter, std::weak_ptr<void const> alive, WebsocketConnectionPtr const& connection,
                         std::chrono::milliseconds stall, Step step, Step stalled) {
        auto const watch = std::make_shared<Watch>(Watch{std::move(postAfter), std::move(alive), connection, stall,
                                                         std::move(step), std::move(stalled), Wait(*connection)});
        Watch::arm(watch);
    }

private:
    struct Watch {
        PostAfter postAfter;
        std::weak_ptr<void const> alive;
        std::weak_ptr<WebsocketConnection> connection;
        std::chrono::milliseconds stall;
        Step step;
        Step stalled;
        Wait wait;

        static void arm(std::shared_ptr<Watch> const& watch) {
            watch->postAfter(watch->wait.delay(), [watch] { look(watch); });
        }
        static void look(std::shared_ptr<Watch> const& watch) {
            auto const connection = watch->connection.lock();
            if (!connection || watch->alive.expired()) return;
            if (watch->wait.look(*connection)) return watch->step(connection);
            if (watch->wait.silentFor() > watch->stall) return watch->stalled(connection);
            arm(watch);
        }
    };
};

}  // namespace OstrelIot::Web
