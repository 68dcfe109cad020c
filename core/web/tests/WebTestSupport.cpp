/*
 * Gives the web tests a running event loop and two ways to act as a websocket client: a Node
 * script run as a child process, and a raw socket that reads only when told. The raw client
 * performs the HTTP upgrade in its constructor, then decodes server frames by hand from
 * `received`, which keeps an incomplete frame between calls. Its failures do not throw: they show
 * as opened() being false or as fewer messages than asked for.
 */
#include "WebTestSupport.hpp"

#include "ostrel/testing/TempDirectory.hpp"

#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <sstream>

namespace OstrelIot::Web::Testing {

// The guard keeps run() from returning while no work is queued; the thread is the last member, so
// the context and guard exist when it starts.
EventLoop::EventLoop() : guard(ioContext.get_executor()), thread([this] { ioContext.run(); }) {}

EventLoop::~EventLoop() {
    guard.reset();
    // Handlers still queued are not run; the join keeps the context alive until the thread has
    // left it.
    ioContext.stop();
    thread.join();
}

// Must not be called from the loop's own thread, which would then wait for itself. Blocking here
// also keeps the captured references valid.
void EventLoop::runOnLoop(std::function<void()> function) {
    std::promise<void> done;
    boost::asio::post(ioContext, [&] {
        function();
        done.set_value();
    });
    done.get_future().get();
}

std::vector<nlohmann::json> runWebsocketClient(std::string const& url, std::vector<std::string> const& arguments) {
    auto script = OstrelIot::Testing::sourceDirectory() / "testing" / "web" / "ws-client.js";
    std::string command = "node " + shellQuote(script.string()) + " " + shellQuote(url);
    for (auto const& argument : arguments) command += " " + shellQuote(argument);
    auto result = runCommand(command + " 2>&1");
    std::vector<nlohmann::json> events;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        // A line that is not JSON, such as an error on stderr, becomes an event too, so it shows
        // up in failed comparisons.
        if (event.is_discarded()) event = {{"event", "output"}, {"text", line}};
        events.push_back(std::move(event));
    }
    return events;
}

RawWebsocketClient::RawWebsocketClient(std::uint16_t port, std::string const& name, bool overIpv6) {
    fd = ::socket(overIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int const small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (overIpv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) return;
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) return;
    }
    std::string const upgrade = "GET /budget?" + name +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size())) return;
    // The answer to the upgrade, and nothing after it.
    while (received.find("\r\n\r\n") == std::string::npos) {
        // One byte at a time, so that frames sent right behind the answer stay in the socket for
        // readMessages.
        char byte;
        if (!readSome(&byte, 1)) return;
        received.push_back(byte);
    }
    open = received.starts_with("HTTP/1.1 101");
    received.clear();
}

RawWebsocketClient::~RawWebsocketClient() { ::close(fd); }

std::vector<std::string> RawWebsocketClient::readMessages(std::size_t count) {
    std::vector<std::string> messages;
    while (messages.size() < count) {
        while (received.size() >= 2 && messages.size() < count) {
            std::uint64_t length = static_cast<unsigned char>(received[1]) & 0x7f;
            std::size_t header = 2;
            if (length >= 126) {
                // For a payload of 32769 bytes the second byte is 126 and the next two are 0x80
                // 0x01: the header takes 4 bytes, and 0x80 << 8 | 0x01 gives 32769. A 127
                // announces eight length bytes instead.
                header = length == 126 ? 4 : 10;
                if (received.size() < header) break;
                length = 0;
                for (std::size_t i = 2; i < header; ++i) length = length << 8 | static_cast<unsigned char>(received[i]);
            }
            if (received.size() < header + length) break;
            // The close frame stays in the buffer, so later calls end here too.
            if ((received[0] & 0x0f) == 0x8) return messages;
            messages.push_back(received.substr(header, length));
            received.erase(0, header + length);
        }
        if (messages.size() >= count) break;
        char chunk[65536];
        auto const n = readSome(chunk, sizeof chunk);
        if (n == 0) break;
        received.append(chunk, n);
    }
    return messages;
}

// Discards whatever has arrived, so messages still wanted must be read first. It does not wait: an
// open connection with nothing to read gives false, and callers poll until it ends.
bool RawWebsocketClient::endedByServer() {
    char chunk[65536];
    for (;;) {
        auto const n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

std::size_t RawWebsocketClient::readSome(char* into, std::size_t size) {
    // Bounded: a server that stops sending fails the test instead of hanging it.
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 30'000) != 1) return 0;
    auto const n = ::recv(fd, into, size, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace OstrelIot::Web::Testing
