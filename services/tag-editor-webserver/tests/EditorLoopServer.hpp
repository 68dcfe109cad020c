#pragma once

// A server of the editor's kind on a loop of its own, with a small websocket
// budget (and answer share, when asked), and the worker its handlings answer
// lists and changes through: the routes and feed of one handling, reached
// over loopback without the service
// around them.
#include "ListAnswers.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/web/Server.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace OstrelIot::TagEditorWebserver::Testing {

class EditorLoopServer {
public:
    // `answerShare`: the answer bytes one remote address may hold.
    explicit EditorLoopServer(std::size_t websocketBudget, bool jsonBodiesOnly = false,
                              std::size_t answerShare = Web::ServerSettings{}.answerBytesPerAddress)
        : server(*loop->ioContext, settings(websocketBudget, jsonBodiesOnly, answerShare)) {}

    // Starts the server on its loop, once `before` ran there; its port.
    std::uint16_t start(std::function<void()> const& before = [] {}) {
        return loop->callInContextReturn<std::uint16_t>([&] {
            before();
            return server.start(0, "127.0.0.1");
        });
    }
    // The server stops on its loop, and then the loop.
    void stop() {
        loop->callInContextReturn<bool>([&] {
            server.stop();
            return true;
        });
        loop->stop();
    }

    std::shared_ptr<ServiceAsioHandler> const loop =
        std::make_shared<ServiceAsioHandler>(ServiceName{"tag-editor-webserver"});
    Web::HttpServer server;
    ListAnswers lists{loop};

private:
    static Web::ServerSettings settings(std::size_t websocketBudget, bool jsonBodiesOnly, std::size_t answerShare) {
        Web::ServerSettings settings;
        settings.logName = "tag-editor-webserver";
        settings.websocketQueueBudget = websocketBudget;
        settings.jsonBodiesOnly = jsonBodiesOnly;
        settings.answerBytesPerAddress = answerShare;
        return settings;
    }
};

}  // namespace OstrelIot::TagEditorWebserver::Testing
