#pragma once

// An operator screen on the running program, for the tests that start it:
// the operator websocket of one session (node, ws in testing/), remembering
// the last push of every tag element: its value and its state ("Error").

#include "ostrel/testing/ChildProcess.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace OstrelIot::Testing::Hostile {

class OperatorScreen {
public:
    using Elements = std::map<std::string, nlohmann::json>;

    OperatorScreen(std::uint16_t port, std::uint32_t session)
        : process({"node", OSTREL_SOURCE_DIR "/testing/tessal-webserver/operator-websocket.js",
                   "ws://127.0.0.1:" + std::to_string(port) + "/?sessionId=" + std::to_string(session),
                   "--keep-alive-ms=250", "--timeout-ms=120000"}) {}

    // Takes in pushes until the condition holds on what was pushed.
    template <class Condition>
    bool shows(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        using Clock = std::chrono::steady_clock;
        auto const until = Clock::now() + limit;
        while (!condition(elements)) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left <= std::chrono::milliseconds(0)) return false;
            auto const line = process.waitForLine("{", left);
            if (!line) return false;
            auto const event = nlohmann::json::parse(*line, nullptr, false);
            if (!event.is_object() || event["event"] != "message") continue;
            auto const data = nlohmann::json::parse(event["data"].get<std::string>(), nullptr, false);
            if (!data.is_object() || data["type"] != "tagUpdate") continue;
            for (auto const& value : data["options"]["tagValues"]) elements[value["UniqueId"]] = value;
        }
        return true;
    }
    std::string describe() const {
        std::string text;
        for (auto const& [id, value] : elements) text += value.dump() + "\n";
        return text;
    }

    // Whether the element was last pushed with this value and state.
    static bool is(Elements const& elements, std::string const& id, nlohmann::json const& value, int state = 1) {
        auto const found = elements.find(id);
        return found != elements.end() && found->second["Error"] == state && found->second["Value"] == value;
    }
    static bool inState(Elements const& elements, std::string const& id, int state) {
        auto const found = elements.find(id);
        return found != elements.end() && found->second["Error"] == state;
    }

private:
    ChildProcess process;
    Elements elements;
};

}  // namespace OstrelIot::Testing::Hostile
