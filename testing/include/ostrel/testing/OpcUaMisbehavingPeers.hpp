#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace OstrelIot::Testing {

// An "opc.tcp" server on 127.0.0.1 (a free port) that misbehaves on
// purpose, for tests of what a client does with a server that never answers
// or never stops sending.
// - Silent: takes the connection and what the client sends, answers nothing.
// - Flooding: answers the Hello with an Acknowledge, then sends complete
//   MSG chunks without end (well-formed, each for a request the client never
//   made) while it reads and drops what the client sends.
// Each connection has a thread of its own and ends when the client closes
// it or the server is destroyed.
class MisbehavingOpcUaServer {
public:
    enum class Behaviour { Silent, Flooding };

    explicit MisbehavingOpcUaServer(Behaviour behaviour);
    ~MisbehavingOpcUaServer();
    MisbehavingOpcUaServer(MisbehavingOpcUaServer const&) = delete;
    MisbehavingOpcUaServer& operator=(MisbehavingOpcUaServer const&) = delete;

    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port); }
    // Closes every connection and takes no more; also done by the destructor.
    void stop();
    std::size_t accepted() const;
    // How long each connection the client closed was open, in closing order.
    std::vector<std::chrono::milliseconds> closedAfter() const;
    // Bytes sent to clients so far.
    std::uint64_t bytesSent() const { return sentBytes.load(); }

private:
    void acceptLoop();
    void serve(int fd);

    Behaviour behaviour;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> sentBytes{0};
    mutable std::mutex mutex;
    std::size_t acceptedCount = 0;
    std::vector<std::chrono::milliseconds> closeDelays;
    std::vector<std::thread> connections;
    std::thread acceptor;
};

// Passes TCP through to a server on 127.0.0.1 and notes when each complete
// request message (an MSG chunk marked final) of a client begins: the times
// a poller sends its Reads.
class OpcUaRequestRecorder {
public:
    explicit OpcUaRequestRecorder(std::uint16_t serverPort);
    ~OpcUaRequestRecorder();
    OpcUaRequestRecorder(OpcUaRequestRecorder const&) = delete;
    OpcUaRequestRecorder& operator=(OpcUaRequestRecorder const&) = delete;

    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port); }
    std::vector<std::chrono::steady_clock::time_point> requestTimes() const;
    // Connections taken so far.
    std::size_t accepted() const;

private:
    void acceptLoop();
    void relay(int client);

    std::uint16_t serverPort;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> requestArrivals;
    std::vector<std::thread> connections;
    std::thread acceptor;
};

}  // namespace OstrelIot::Testing
