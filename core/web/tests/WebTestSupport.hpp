#pragma once

#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/HttpClient.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace OstrelIot::Web::Testing {

// An event loop on its own thread, as a service runs its servers.
class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    boost::asio::io_context& context() { return ioContext; }
    // Runs the function on the loop's thread and waits for it.
    void runOnLoop(std::function<void()> function);

private:
    boost::asio::io_context ioContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::thread thread;
};

using OstrelIot::Testing::CommandResult;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::HttpAnswer;
using OstrelIot::Testing::request;
using OstrelIot::Testing::runCommand;
using OstrelIot::Testing::shellQuote;

// The shared HTTP client's exit (HttpAnswer::clientExit) when the server
// closed the connection without answering, reset it, or nobody listened.
inline constexpr int emptyReply = 52;
inline constexpr int connectionReset = 56;
inline constexpr int connectionRefused = 7;

// The answer as it came on the wire: status line, fields, blank line, body;
// empty when none came.
// The web layer's own refusals as the wire carries them: the status line,
// then the reason as a line of plain text.
inline std::string refusalOnWire(std::string const& statusLine, std::string const& reason) {
    return statusLine + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(reason.size()) + "\r\n\r\n" + reason;
}
inline std::string const TOO_LARGE_413 = refusalOnWire("HTTP/1.1 413 Payload Too Large",
                                                       "the request's body is larger than this server takes");
inline std::string const NO_BODY_ROOM_503 = refusalOnWire(
    "HTTP/1.1 503 Service Unavailable", "the server holds all the request bodies it may hold now, try again");
inline std::string const NO_ANSWER_ROOM_503 =
    refusalOnWire("HTTP/1.1 503 Service Unavailable",
                  "the answers waiting for this client hold all it may hold, try again once they are read");

inline std::string wire(HttpAnswer const& answer) {
    if (answer.head.empty()) return answer.body;
    return answer.head + "\r\n\r\n" + answer.body;
}

// A websocket client on a plain socket with a small receive buffer, so that
// what the server sends it waits on the server's side: it opens the
// websocket at "/budget?<name>" and then reads nothing, or reads every
// message as it comes.
class RawWebsocketClient {
public:
    // `overIpv6`: from and to "::1" (a server listening on every address).
    RawWebsocketClient(std::uint16_t port, std::string const& name, bool overIpv6 = false);
    ~RawWebsocketClient();
    RawWebsocketClient(RawWebsocketClient const&) = delete;
    RawWebsocketClient& operator=(RawWebsocketClient const&) = delete;

    bool opened() const { return open; }

    // Reads whole text messages until `count` have come, the server closed,
    // or nothing came for a long while.
    std::vector<std::string> readMessages(std::size_t count);

    // Whether the server ended the connection (after whatever it had sent).
    bool endedByServer();

private:
    std::size_t readSome(char* into, std::size_t size);

    int fd = -1;
    bool open = false;
    std::string received;
};

// Runs the websocket test client (testing/web/ws-client.js) and returns its
// events, one JSON object each.
std::vector<nlohmann::json> runWebsocketClient(std::string const& url, std::vector<std::string> const& arguments);

}  // namespace OstrelIot::Web::Testing
