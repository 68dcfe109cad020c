/*
 * Connects to a server over TCP and moves bytes through a non-blocking socket, with waits bounded
 * by a deadline and ended early by an interrupt. parseEndpointUrl() yields the address that open()
 * looks up and tries, one candidate after another. sendAll() and readSome() try the system call
 * first and turn to waitFor() only when it would block. They share socketFd, where a negative
 * value means that there is no connection.
 */
#include "TcpConnection.hpp"

#include "ostrel/waits/HostLookup.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <future>
#include <system_error>
#include <thread>

namespace OstrelIot::OpcUa {

std::optional<EndpointAddress> parseEndpointUrl(std::string const& url) {
    static constexpr std::string_view scheme = "opc.tcp://";
    if (url.size() <= scheme.size() || url.compare(0, scheme.size(), scheme) != 0) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(url).substr(scheme.size());
    EndpointAddress address;
    auto const slash = rest.find('/');
    if (slash != std::string_view::npos) {
        address.path = std::string(rest.substr(slash));
        rest = rest.substr(0, slash);
    }
    std::string_view portText;
    // Brackets keep the colons of an IPv6 address apart from that of the port: "[::1]:4841" gives
    // host "::1" and port 4841. Only a colon or nothing may follow the closing bracket.
    if (!rest.empty() && rest.front() == '[') {
        auto const close = rest.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        address.host = std::string(rest.substr(1, close - 1));
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            portText = rest.substr(1);
        }
    } else {
        auto const colon = rest.rfind(':');
        address.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = rest.substr(colon + 1);
        }
    }
    if (address.host.empty()) {
        return std::nullopt;
    }
    // The search for a colon catches "plc:", whose port text is empty: it is refused rather than
    // given the default. Parsing into an unsigned lets 70000 be seen as out of range instead of
    // being cut to 16 bits, and the check of end refuses "48x".
    if (!portText.empty() || rest.find(':') != std::string_view::npos) {
        unsigned port = 0;
        auto const [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (error != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
            return std::nullopt;
        }
        address.port = static_cast<std::uint16_t>(port);
    }
    return address;
}

namespace {

// The cap keeps a distant deadline within poll()'s int; waitFor() polls again if the deadline has
// not come by then.
int millisecondsUntil(Clock::time_point deadline) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Round a partial millisecond up so that a short wait is not a busy loop.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

}  // namespace

// The lookup runs on a thread of its own when the host is a name (see
// lookUpHost): the interrupt and the deadline end the wait for it.
StatusCode TcpConnection::resolve(EndpointAddress const& address, Clock::time_point deadline,
                                  std::shared_ptr<addrinfo>& found) const {
    auto looked = lookUpHost(address.host, std::to_string(address.port), deadline, interrupt.get());
    found = std::move(looked.addresses);
    switch (looked.outcome) {
        case HostAddresses::Outcome::Found: return StatusCodes::Good;
        case HostAddresses::Outcome::Interrupted: return StatusCodes::BadConnectionClosed;
        case HostAddresses::Outcome::TimedOut: return StatusCodes::BadTimeout;
        case HostAddresses::Outcome::NoThread: return StatusCodes::BadResourceUnavailable;
        // A name without addresses is reported like a host that refuses the connection.
        case HostAddresses::Outcome::NotFound: break;
    }
    return StatusCodes::BadConnectionRejected;
}

// The deadline covers the lookup and all candidates together, so a slow first address leaves less
// time for the next. An earlier connection is closed even if the new one fails.
StatusCode TcpConnection::open(EndpointAddress const& address, Clock::time_point deadline) {
    close();
    std::shared_ptr<addrinfo> addresses;
    if (auto status = resolve(address, deadline, addresses); status != StatusCodes::Good) {
        return status;
    }
    StatusCode status = StatusCodes::BadConnectionRejected;
    for (addrinfo* candidate = addresses.get(); candidate != nullptr && socketFd < 0;
         candidate = candidate->ai_next) {
        int const fd =
            socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, candidate->ai_protocol);
        if (fd < 0) {
            continue;
        }
        // Set before connecting because waitFor() polls socketFd. On failure close() makes it
        // negative again, which lets the loop go on to the next candidate.
        socketFd = fd;
        if (::connect(fd, candidate->ai_addr, candidate->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                close();
                continue;
            }
            // A non-blocking connect reports its end by making the socket writable, whether it
            // succeeded or failed; SO_ERROR tells which.
            status = waitFor(POLLOUT, deadline);
            int error = 0;
            socklen_t length = sizeof error;
            if (status != StatusCodes::Good || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
                error != 0) {
                if (status == StatusCodes::Good) {
                    status = StatusCodes::BadConnectionRejected;
                }
                close();
                continue;
            }
        }
        // Requests and responses are small and answered one by one: do not
        // let Nagle's algorithm hold them back.
        int const on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        status = StatusCodes::Good;
    }
    return socketFd >= 0 ? StatusCodes::Good : status;
}

// With a grace of zero an interrupt ends a wait at once; with a positive one, waits may go on
// until the grace is over. Setting it also drops a period already running.
void TcpConnection::setInterruptGrace(std::chrono::milliseconds grace) {
    interruptGrace = grace;
    graceEnd.reset();
}

StatusCode TcpConnection::waitFor(short events, Clock::time_point deadline) {
    int interruptFd = interrupt ? interrupt->descriptor() : -1;
    if (interruptGrace.count() > 0 && interrupt && interrupt->given()) {
        // The grace is one bound for all the waits after the interrupt, so
        // that it holds whoever stops the client no longer than that.
        if (!graceEnd) graceEnd = Clock::now() + interruptGrace;
        if (Clock::now() >= *graceEnd) return StatusCodes::BadConnectionClosed;
        // The grace only ever shortens a wait: with 10 s to the deadline and 2 s of grace left, it
        // ends after 2 s.
        if (*graceEnd < deadline) {
            deadline = *graceEnd;
        }
        // An interrupt already given would otherwise end each poll at once.
        interruptFd = -1;
    }
    for (;;) {
        pollfd descriptors[2] = {{socketFd, events, 0}, {interruptFd, POLLIN, 0}};
        int const ready = poll(descriptors, interruptFd >= 0 ? 2 : 1, millisecondsUntil(deadline));
        if (ready > 0) {
            // The interrupt is looked at before the socket and wins when both are ready.
            if ((descriptors[1].revents & POLLIN) != 0) {
                if (interruptGrace.count() > 0) {
                    return waitFor(events, deadline);  // now within the grace, without the interrupt
                }
                return StatusCodes::BadConnectionClosed;
            }
            // Errors and hang-ups on the socket end here too; the caller's next system call brings
            // them out.
            return StatusCodes::Good;
        }
        if (ready == 0) {
            if (Clock::now() >= deadline) {
                // Tells a wait cut off by the interrupt's grace from one that ran into its own
                // deadline.
                return graceEnd && Clock::now() >= *graceEnd ? StatusCodes::BadConnectionClosed
                                                             : StatusCodes::BadTimeout;
            }
            continue;
        }
        // After a signal the time left is worked out anew from the fixed deadline, so signals do
        // not prolong the wait.
        if (errno != EINTR) {
            return StatusCodes::BadCommunicationError;
        }
    }
}

// The first attempt is made even when the deadline has passed. After a failure the peer may
// already hold the beginning of the bytes, so sending them again on the same connection would
// garble the stream.
StatusCode TcpConnection::sendAll(std::string_view bytes, Clock::time_point deadline) {
    for (bool first = true; !bytes.empty(); first = false) {
        if (socketFd < 0) {
            return StatusCodes::BadConnectionClosed;
        }
        // A peer that takes a few bytes at a time must not stretch the
        // send past its deadline either.
        if (!first && Clock::now() >= deadline) {
            return StatusCodes::BadTimeout;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which by default ends the process.
        ssize_t const sent = ::send(socketFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto status = waitFor(POLLOUT, deadline); status != StatusCodes::Good) {
                return status;
            }
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return StatusCodes::BadConnectionClosed;
    }
    return StatusCodes::Good;
}

// Appends one chunk of at most 16384 bytes to what the buffer holds and returns. A message may
// need several calls, and one call may bring more than one message.
StatusCode TcpConnection::readSome(std::string& buffer, Clock::time_point deadline) {
    char chunk[16384];
    for (;;) {
        if (socketFd < 0) {
            return StatusCodes::BadConnectionClosed;
        }
        ssize_t const received = ::recv(socketFd, chunk, sizeof chunk, 0);
        if (received > 0) {
            buffer.append(chunk, static_cast<std::size_t>(received));
            return StatusCodes::Good;
        }
        // Zero bytes mean that the peer has closed its side, not that data is still to come.
        if (received == 0) {
            return StatusCodes::BadConnectionClosed;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto status = waitFor(POLLIN, deadline); status != StatusCodes::Good) {
                return status;
            }
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        return StatusCodes::BadConnectionClosed;
    }
}

void TcpConnection::close() {
    if (socketFd >= 0) {
        ::close(socketFd);
        // Lets close() be called again without closing a descriptor number that the system has
        // since given to something else.
        socketFd = -1;
    }
}

}  // namespace OstrelIot::OpcUa
