#pragma once

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/web/Websocket.hpp"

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
    // How soon a connection without room is looked at again.
    static constexpr unsigned long long RETRY_MS = 20;

    static bool hasRoom(Web::WebsocketConnection const& connection) { return connection.queuedBytes() <= ROOM; }

    // step(connection) on the loop: at once behind what the loop already
    // has queued, or after RETRY_MS. Nothing once the connection or the
    // handler (`alive`) has gone.
    static void schedule(ServiceAsioHandler& loop, std::weak_ptr<int> alive,
                         Web::WebsocketConnectionPtr const& connection, bool now,
                         std::function<void(Web::WebsocketConnectionPtr const&)> step) {
        auto task = [alive = std::move(alive), weak = std::weak_ptr(connection), step = std::move(step)] {
            auto const connection = weak.lock();
            if (connection && !alive.expired()) step(connection);
        };
        if (now) {
            loop.callInContext(std::move(task));
        } else {
            loop.callInContextTimer(RETRY_MS, std::move(task));
        }
    }
};

}  // namespace OstrelIot::TagEditorWebserver
