#pragma once

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/web/SendSteps.hpp"
#include "ostrel/web/Websocket.hpp"

#include <chrono>
#include <memory>
#include <utility>

namespace OstrelIot::TagEditorWebserver {

// What a feed sends a connection on connect (every current value, every
// definition) goes in steps when the connection has room (Web::SendSteps),
// on the editor's loop.
struct FeedSteps {
    static constexpr std::size_t STEP_BYTES = Web::SendSteps::STEP_BYTES;
    static constexpr std::size_t ROOM = Web::SendSteps::ROOM;
    // A connection that writes nothing of its queue for this long is closed
    // (1013): it would hold its place and what its feed keeps for it for as
    // long as it stays connected. A client that reads, however slowly,
    // writes something within it.
    static constexpr std::chrono::seconds STALL{30};

    static bool hasRoom(Web::WebsocketConnection const& connection) { return Web::SendSteps::hasRoom(connection); }

    using Step = Web::SendSteps::Step;

    // step(connection) on the loop, at once behind what the loop already has
    // queued. Nothing once the connection or the handler (`alive`) has gone.
    static void schedule(ServiceAsioHandler& loop, std::weak_ptr<int> alive,
                         Web::WebsocketConnectionPtr const& connection, Step step) {
        Web::SendSteps::next([&loop](std::function<void()> next) { loop.callInContext(std::move(next)); },
                             std::move(alive), connection, std::move(step));
    }

    // step(connection) on the loop once the connection has room.
    static void whenRoom(ServiceAsioHandler& loop, std::weak_ptr<int> alive,
                         Web::WebsocketConnectionPtr const& connection, Step step) {
        Web::SendSteps::whenRoom(
            [&loop](std::chrono::milliseconds delay, std::function<void()> look) {
                loop.callInContextTimer(static_cast<unsigned long long>(delay.count()), std::move(look));
            },
            std::move(alive), connection, STALL, std::move(step),
            [](Web::WebsocketConnectionPtr const& stalled) { stalled->close(1013, "the client does not read"); });
    }
};

}  // namespace OstrelIot::TagEditorWebserver
