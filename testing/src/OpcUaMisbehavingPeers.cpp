#include "ostrel/testing/OpcUaMisbehavingPeers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace OstrelIot::Testing {
namespace {

using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 and a free port.
int listenOnLoopback(std::uint16_t& port) {
    // Close-on-exec here and in accept4 keeps the sockets out of programs the test starts, which
    // would otherwise hold connections open.
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so the system picks a free one, and getsockname writes the chosen
    // number into address.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("listen on 127.0.0.1: " + std::string(std::strerror(errno)));
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The next connection, or -1 when none came within the wait.
int acceptWithin(int listener, int milliseconds) {
    pollfd descriptor{listener, POLLIN, 0};
    if (::poll(&descriptor, 1, milliseconds) <= 0) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Lowest byte first, as OPC UA's binary encoding asks: 28 becomes 1C 00 00 00.
void appendUInt32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Needs at least four bytes. The cast to unsigned char keeps a byte such as 0xFF from being
// widened to a negative number.
std::uint32_t readUInt32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

std::string acknowledge() {
    std::string out = "ACKF";
    // The size of the whole message: 8 bytes of header and five numbers of 4 bytes.
    appendUInt32(out, 28);
    appendUInt32(out, 0);      // protocol version
    appendUInt32(out, 65535);  // receive buffer size
    appendUInt32(out, 65535);  // send buffer size
    appendUInt32(out, 0);      // max message size: no limit
    appendUInt32(out, 0);      // max chunk count: no limit
    return out;
}

// A final MSG chunk of the None policy: channel 0 and token 0 (what a
// client accepts before its channel is open), a request id no client uses.
std::string floodChunk(std::uint32_t sequenceNumber) {
    std::string const payload(1000, '\x55');
    std::string out = "MSGF";
    // The size counts the header too: 8 bytes of header, 16 for the four numbers below and 1000 of
    // payload make 1024.
    appendUInt32(out, static_cast<std::uint32_t>(8 + 16 + payload.size()));
    appendUInt32(out, 0);
    appendUInt32(out, 0);
    appendUInt32(out, sequenceNumber);
    appendUInt32(out, 0x7FFF0000u);
    return out + payload;
}

}  // namespace

MisbehavingOpcUaServer::MisbehavingOpcUaServer(Behaviour behaviour) : behaviour(behaviour) {
    // The port is known and the socket listens before the constructor returns, so a client may
    // connect at once.
    listener = listenOnLoopback(port);
    acceptor = std::thread([this] { acceptLoop(); });
}

MisbehavingOpcUaServer::~MisbehavingOpcUaServer() {
    // The threads have to end before the listener is closed, because the accepting one still polls
    // it.
    stop();
    ::close(listener);
}

void MisbehavingOpcUaServer::stop() {
    stopping = true;
    // Joined first, since this thread adds to connections; afterwards the list no longer changes
    // and can be walked without the lock. Holding the lock here would block for ever a connection
    // that wants to record its close. A second call finds nothing joinable and does nothing.
    if (acceptor.joinable()) acceptor.join();
    for (auto& connection : connections) {
        if (connection.joinable()) connection.join();
    }
}

std::size_t MisbehavingOpcUaServer::accepted() const {
    std::lock_guard lock(mutex);
    return acceptedCount;
}

std::vector<std::chrono::milliseconds> MisbehavingOpcUaServer::closedAfter() const {
    std::lock_guard lock(mutex);
    return closeDelays;
}

void MisbehavingOpcUaServer::acceptLoop() {
    while (!stopping) {
        int const fd = acceptWithin(listener, 50);
        if (fd < 0) continue;
        std::lock_guard lock(mutex);
        ++acceptedCount;
        connections.emplace_back([this, fd] { serve(fd); });
    }
}

// Runs on the connection's own thread and owns fd. Unless the behaviour is Flooding, it reads and
// drops what comes and sends nothing.
void MisbehavingOpcUaServer::serve(int fd) {
    auto const opened = Clock::now();
    std::string received;
    bool acknowledged = false;
    std::uint32_t sequenceNumber = 0;
    std::string pending;
    bool closedByClient = false;
    while (!stopping) {
        bool const flooding = behaviour == Behaviour::Flooding && acknowledged;
        // Refilled only when empty, so the first chunk follows the complete acknowledge, and at
        // most 16 chunks of 1024 bytes wait for a client that reads slowly.
        if (flooding && pending.empty()) {
            for (int i = 0; i < 16; ++i) pending += floodChunk(++sequenceNumber);
        }
        short events = POLLIN;
        if (!pending.empty()) events |= POLLOUT;
        pollfd descriptor{fd, events, 0};
        if (::poll(&descriptor, 1, 50) < 0 && errno != EINTR) break;
        // Input is still read during the flood, since that is how the client's close is noticed.
        if (descriptor.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            ssize_t const count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // A count of 0 is an orderly close; an error such as a reset also counts as the
            // client's end.
            if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
                closedByClient = true;
                break;
            }
            if (count > 0 && behaviour == Behaviour::Flooding && !acknowledged) {
                received.append(buffer, static_cast<std::size_t>(count));
                // The Hello is in once its announced size has arrived.
                if (received.size() >= 8 && received.size() >= readUInt32(std::string_view(received).substr(4, 4))) {
                    acknowledged = true;
                    pending = acknowledge();
                }
            }
        }
        if ((descriptor.revents & POLLOUT) && !pending.empty()) {
            ssize_t const sent = ::send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                closedByClient = true;
                break;
            }
            if (sent > 0) {
                // The socket may take only a part; the rest stays in front for the next round, so
                // no chunk is torn. The acknowledge is included in sentBytes.
                pending.erase(0, static_cast<std::size_t>(sent));
                sentBytes += static_cast<std::uint64_t>(sent);
            }
        }
    }
    ::close(fd);
    // Connections ended by stop() are left out, so closedAfter() can have fewer entries than
    // accepted() counts. The entries are in the order of closing, not of accepting.
    if (closedByClient) {
        std::lock_guard lock(mutex);
        closeDelays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened));
    }
}

OpcUaRequestRecorder::OpcUaRequestRecorder(std::uint16_t serverPort) : serverPort(serverPort) {
    listener = listenOnLoopback(port);
    acceptor = std::thread([this] { acceptLoop(); });
}

OpcUaRequestRecorder::~OpcUaRequestRecorder() {
    // The accepting thread is joined before the connections because it adds to them, and the
    // listener is closed when no thread uses it any more.
    stopping = true;
    acceptor.join();
    for (auto& connection : connections) connection.join();
    ::close(listener);
}

std::vector<std::chrono::steady_clock::time_point> OpcUaRequestRecorder::requestTimes() const {
    std::lock_guard lock(mutex);
    return requestArrivals;
}

std::size_t OpcUaRequestRecorder::accepted() const {
    std::lock_guard lock(mutex);
    // Finished connections stay in the list until the destructor, so its size is the number ever
    // accepted.
    return connections.size();
}

void OpcUaRequestRecorder::acceptLoop() {
    while (!stopping) {
        int const fd = acceptWithin(listener, 50);
        if (fd < 0) continue;
        std::lock_guard lock(mutex);
        connections.emplace_back([this, fd] { relay(fd); });
    }
}

// Owns client and opens its own connection to the server. If that fails, the client is closed as
// well and sees its connection end.
void OpcUaRequestRecorder::relay(int client) {
    int const server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(serverPort);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        return;
    }
    // Without this, small messages could be held back by the system to be sent together, which
    // would distort the times.
    int const on = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // What the client sent that does not yet make a whole chunk header.
    std::string fromClient;
    std::size_t skip = 0;  // bytes of the current chunk still to pass
    while (!stopping) {
        // Set up anew in each round, so after an interrupted poll revents are 0 and nothing is
        // read.
        pollfd descriptors[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(descriptors, 2, 50) < 0 && errno != EINTR) break;
        bool ended = false;
        for (int side = 0; side < 2 && !ended; ++side) {
            if (!(descriptors[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[16384];
            ssize_t const count = ::recv(descriptors[side].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
                ended = true;
                break;
            }
            if (count < 0) continue;
            if (side == 0) {
                // Taken once per read, so requests that arrive in the same read get the same time.
                auto const now = Clock::now();
                std::string_view data(buffer, static_cast<std::size_t>(count));
                // Follows the chunk borders across reads: first the 8 header bytes are gathered,
                // then the rest of the chunk is skipped. If a read ends after 5 header bytes, they
                // stay in fromClient and the next read supplies the missing 3.
                while (!data.empty()) {
                    if (skip > 0) {
                        auto const passed = std::min(skip, data.size());
                        skip -= passed;
                        data.remove_prefix(passed);
                        continue;
                    }
                    auto const wanted = 8 - fromClient.size();
                    fromClient.append(data.substr(0, wanted));
                    data.remove_prefix(std::min(wanted, data.size()));
                    if (fromClient.size() < 8) break;
                    // The F marks a final chunk, so a request split over several chunks is counted
                    // once, when the header of its last one is complete. Hello and open-channel
                    // messages have other types and are not counted.
                    if (fromClient.compare(0, 4, "MSGF") == 0) {
                        std::lock_guard lock(mutex);
                        // Noted before the bytes are sent on, so once the server reacts to a
                        // request its time is already in the list.
                        requestArrivals.push_back(now);
                    }
                    // The announced size includes the 8 header bytes already read: for 1024,
                    // another 1016 are skipped.
                    skip = readUInt32(std::string_view(fromClient).substr(4, 4)) - 8;
                    fromClient.clear();
                }
            }
            // Both directions are passed on unchanged; only the client's side is looked into.
            int const to = side == 0 ? server : client;
            for (ssize_t sent = 0; sent < count && !ended;) {
                ssize_t const part = ::send(to, buffer + sent, static_cast<std::size_t>(count - sent), MSG_NOSIGNAL);
                if (part <= 0) {
                    if (part < 0 && errno == EINTR) continue;
                    ended = true;
                } else {
                    // A send may take fewer bytes than offered, so it is repeated from where it
                    // stopped until the whole read is through, which keeps the stream in order.
                    sent += part;
                }
            }
        }
        // When one side ends, both sockets are closed, so the other side sees the end too.
        if (ended) break;
    }
    ::close(server);
    ::close(client);
}

}  // namespace OstrelIot::Testing
