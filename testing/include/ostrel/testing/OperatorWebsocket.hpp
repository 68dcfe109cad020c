#pragma once

#include "ostrel/testing/ChildProcess.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace OstrelIot::Testing {

// The websocket of an operator screen (node and the ws package in
// testing/), as a child process that reports its events as JSON lines. It
// sends the keep-alive "1" every second as the front end does: a session
// ends after "connectionTimeout" without one, and a loaded machine can make
// a test's steps outlast any short time-out. Options given ("--origin=O",
// "--insecure", "--close-after-ms=N", "--keep-alive-ms=0" for a silent
// screen) come after these defaults and override them.
class OperatorWebsocket {
public:
    explicit OperatorWebsocket(std::string const& url, std::vector<std::string> const& options = {})
        : process(arguments(url, options)) {}

    // The next event (open, message, close, refused, error, timeout), or
    // null when none came in time. The default is generous: the first event
    // waits for node to start, which takes well over 10 s at load 50.
    nlohmann::json next(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        auto const line = process.waitForLine("{", timeout);
        return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
    }
    // The next event that is neither the opening nor a message.
    nlohmann::json nextEnd(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        for (;;) {
            auto event = next(timeout);
            if (!event.is_object() || (event["event"] != "message" && event["event"] != "open")) return event;
        }
    }
    bool opened() {
        auto const event = next();
        return event.is_object() && event["event"] == "open";
    }

private:
    static std::vector<std::string> arguments(std::string const& url, std::vector<std::string> const& options) {
        std::vector<std::string> all{"node", OSTREL_SOURCE_DIR "/testing/tessal-webserver/operator-websocket.js", url,
                                     "--keep-alive-ms=1000", "--timeout-ms=300000"};
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }
    ChildProcess process;
};

}  // namespace OstrelIot::Testing
