#pragma once

// An operator screen's websocket on the running program (node and ws in
// testing/), remembering the last push of every tag element.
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

    // Takes in pushes until the condition holds on what was pushed (tag
    // element id → its last "tagValues" entry).
    template <class Condition>
    bool shows(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto const until = std::chrono::steady_clock::now() + limit;
        while (!condition(elements)) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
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
    // The element shows value in state (1: good).
    static bool is(Elements const& elements, std::string const& id, nlohmann::json const& value, int state = 1) {
        auto const found = elements.find(id);
        return found != elements.end() && found->second["Error"] == state && found->second["Value"] == value;
    }

private:
    ChildProcess process;
    Elements elements;
};

}  // namespace OstrelIot::Testing::Hostile
