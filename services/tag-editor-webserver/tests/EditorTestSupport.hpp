#pragma once

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/Command.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver::Testing {

// One answer as curl received it; status 0 when the server answered nothing.
struct HttpReply {
    int status = 0;
    std::string head;
    std::string body;

    bool hasHeader(std::string const& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos ||
                                                          head.ends_with("\r\n" + line); }
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// A request through curl: real HTTP on loopback, TLS certificates not checked.
inline HttpReply request(std::string const& method, std::string const& url, std::optional<std::string> body = {},
                         std::vector<std::string> const& extra = {}) {
    std::string command = "curl -s -i -k --path-as-is --max-time 10 -X " + method;
    if (method == "HEAD") command = "curl -s -i -k --path-as-is --max-time 10 -I";
    if (body) command += " --data-binary " + OstrelIot::Testing::shellQuote(*body);
    // The editor takes JSON bodies only; a test that sends another type says so.
    bool const typed = std::any_of(extra.begin(), extra.end(),
                                   [](std::string const& argument) { return argument.starts_with("Content-Type:"); });
    if (body && !typed) command += " -H 'Content-Type: application/json'";
    for (auto const& argument : extra) command += " " + OstrelIot::Testing::shellQuote(argument);
    command += " " + OstrelIot::Testing::shellQuote(url);
    auto const result = OstrelIot::Testing::runCommand(command);
    HttpReply reply;
    auto const split = result.output.find("\r\n\r\n");
    reply.head = result.output.substr(0, split);
    reply.body = split == std::string::npos ? std::string() : result.output.substr(split + 4);
    if (reply.head.size() > 12) reply.status = std::atoi(reply.head.substr(9, 3).c_str());
    return reply;
}

// A feed client (npm ws) as a child process reporting its events as JSON lines.
class FeedClient {
public:
    explicit FeedClient(std::string const& url, std::vector<std::string> const& options = {})
        : process(arguments(url, options)) {}

    // The next event (open, message, close, error, timeout), or null.
    nlohmann::json next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto const line = process.waitForLine("{", timeout);
        return line ? nlohmann::json::parse(*line) : nlohmann::json();
    }
    bool opened() { return next().value("event", "") == "open"; }
    // The text of the next message; empty when the next event is not one.
    std::string message() {
        auto const event = next();
        return event.value("event", "") == "message" ? event.value("data", "") : std::string();
    }
    nlohmann::json messageJson() {
        auto const text = message();
        return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
    }

private:
    static std::vector<std::string> arguments(std::string const& url, std::vector<std::string> const& options) {
        std::vector<std::string> all{"node", OSTREL_SOURCE_DIR "/testing/tag-editor-webserver/feed-client.js", url};
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }
    OstrelIot::Testing::ChildProcess process;
};

}  // namespace OstrelIot::TagEditorWebserver::Testing
