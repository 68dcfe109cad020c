#pragma once

#include "ostrel/opcua/StatusCode.hpp"
#include "ostrel/opcua/WaitInterrupt.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct addrinfo;

namespace OstrelIot::OpcUa {

using Clock = std::chrono::steady_clock;

struct EndpointAddress {
    std::string host;
    std::uint16_t port = 4840;
    std::string path;
};

// "opc.tcp://host[:port][/path]", the host possibly in [] for IPv6.
std::optional<EndpointAddress> parseEndpointUrl(std::string const& url);

// A TCP connection with deadlines: non-blocking socket, waits in poll.
class TcpConnection {
public:
    TcpConnection() = default;
    // Every wait also ends, with BadConnectionClosed, once the interrupt is.
    explicit TcpConnection(std::shared_ptr<WaitInterrupt const> interrupt) : interrupt(std::move(interrupt)) {}
    ~TcpConnection() { close(); }
    TcpConnection(TcpConnection const&) = delete;
    TcpConnection& operator=(TcpConnection const&) = delete;

    StatusCode open(EndpointAddress const& address, Clock::time_point deadline);
    StatusCode sendAll(std::string_view bytes, Clock::time_point deadline);
    // Appends what arrives (at least one byte) to the buffer. BadTimeout when
    // the deadline passes first, BadConnectionClosed when the peer closes or
    // resets the connection.
    StatusCode readSome(std::string& buffer, Clock::time_point deadline);
    void close();
    bool isOpen() const { return socketFd >= 0; }
    // While the server holds a session of ours, an interrupt leaves the
    // waits this much longer in all (counted from the first wait that saw
    // it), enough to learn the session's token and close it; zero ends them
    // at once again.
    void setInterruptGrace(std::chrono::milliseconds grace);

private:
    StatusCode waitFor(short events, Clock::time_point deadline);
    // The addresses of the host: Good, BadTimeout, BadConnectionClosed once
    // interrupted, or BadConnectionRejected for a name that has none.
    StatusCode resolve(EndpointAddress const& address, Clock::time_point deadline,
                       std::shared_ptr<addrinfo>& found) const;

    int socketFd = -1;
    std::shared_ptr<WaitInterrupt const> interrupt;
    std::chrono::milliseconds interruptGrace{0};
    std::optional<Clock::time_point> graceEnd;
};

}  // namespace OstrelIot::OpcUa
