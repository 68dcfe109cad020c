#pragma once

#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/HttpClient.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver::Testing {

// The project "Plant" is the current one, in the test's home.
inline void selectProjectPlant() {
    auto const projects = DirectoryHelper().getFolderLocation(OstrelIotDirectory::Projects);
    OstrelIot::Testing::writeTextFile(projects / "projects.json", R"(["Plant"])");
    std::filesystem::create_directories(projects / "Plant");
}

// The shared client's answer under the name these tests use.
using HttpReply = OstrelIot::Testing::HttpAnswer;

// A request through the shared client. The editor takes JSON bodies only; a
// test that sends another type says so.
inline HttpReply request(std::string const& method, std::string const& url, std::optional<std::string> body = {},
                         std::vector<std::string> extra = {}, std::chrono::seconds limit = std::chrono::seconds(30)) {
    bool const typed = std::any_of(extra.begin(), extra.end(),
                                   [](std::string const& argument) { return argument.starts_with("Content-Type:"); });
    if (body && !typed) extra.insert(extra.begin(), {"-H", "Content-Type: application/json"});
    return OstrelIot::Testing::request(method, url, body, extra, limit);
}

// A feed client in the test's own process that reads only when asked to,
// through a small receive buffer: what the server sends meanwhile waits in
// the server's queue (a client that is never asked does not read at all).
class SlowFeedClient {
public:
    SlowFeedClient(std::uint16_t port, std::string const& target) {
        auto& socket = stream.next_layer();
        socket.open(boost::asio::ip::tcp::v4());
        socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        stream.handshake("127.0.0.1:" + std::to_string(port), target);
    }
    // Throws when the server closed the connection.
    nlohmann::json read() {
        boost::beast::flat_buffer buffer;
        stream.read(buffer);
        return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
    }

private:
    boost::asio::io_context context;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> stream{context};
};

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
