#pragma once

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::TessalWebserver::Testing {

// One answer as curl received it.
struct HttpReply {
    int status = 0;
    std::string head;  // status line and header fields
    std::string body;

    // The value of a header field (name without regard to case), if present.
    std::optional<std::string> header(std::string const& name) const {
        std::string lowerHead = head;
        std::string lowerName = name + ":";
        for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = lowerHead.find("\r\n" + lowerName);
        if (at == std::string::npos) return std::nullopt;
        at += 2 + lowerName.size();
        auto const end = head.find("\r\n", at);
        auto value = head.substr(at, end - at);
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

inline std::string shellQuoted(std::string const& text) {
    std::string quoted = "'";
    for (char const c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// A request through curl: real HTTP on loopback, TLS certificates not
// checked. Extra curl arguments go before the URL.
inline HttpReply request(std::string const& method, std::string const& url, std::optional<std::string> body = {},
                         std::vector<std::string> const& extra = {}) {
    std::string command = "curl -s -i -k --path-as-is --max-time 10 -X " + method;
    if (body) command += " --data-binary " + shellQuoted(*body);
    for (auto const& argument : extra) command += " " + shellQuoted(argument);
    command += " " + shellQuoted(url);
    auto const result = OstrelIot::Testing::runCommand(command);
    HttpReply reply;
    auto const split = result.output.find("\r\n\r\n");
    reply.head = result.output.substr(0, split);
    reply.body = split == std::string::npos ? std::string() : result.output.substr(split + 4);
    if (reply.head.size() > 12) reply.status = std::atoi(reply.head.substr(9, 3).c_str());
    return reply;
}

// The websocket of an operator screen (npm ws), as a child process that
// reports its events as JSON lines.
class OperatorWebsocket {
public:
    explicit OperatorWebsocket(std::string const& url, std::vector<std::string> const& options = {})
        : process(arguments(url, options)) {}

    // The next event (open, message, close, refused, error, timeout), or null.
    nlohmann::json next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto const line = process.waitForLine("{", timeout);
        return line ? nlohmann::json::parse(*line) : nlohmann::json();
    }
    // The next event that is neither the opening nor a message.
    nlohmann::json nextEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        for (;;) {
            auto event = next(timeout);
            if (event.is_null() || (event["event"] != "message" && event["event"] != "open")) return event;
        }
    }

private:
    static std::vector<std::string> arguments(std::string const& url, std::vector<std::string> const& options) {
        std::vector<std::string> all{"node", OSTREL_SOURCE_DIR "/testing/tessal-webserver/operator-websocket.js", url};
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }
    OstrelIot::Testing::ChildProcess process;
};

}  // namespace OstrelIot::TessalWebserver::Testing
