#pragma once

#include <cstdint>

namespace OstrelIot::Testing {

// Keeps the TCP port of a test peer that went away, so that no other socket
// on the machine takes it before the peer comes back on it: a socket bound
// to [::]:port (IPv4 too) with SO_REUSEADDR that does not listen.
// Connections to the port are refused as if nothing were there, the system
// hands the port to no bind(0) and no connect() while it is held, and a
// listener with SO_REUSEADDR (libmodbus, node, gRPC and Beast set it) can
// bind and listen on it beside the hold: drop the hold once the peer
// listens again, and there is no moment in which the port is free.
//
// Port 0 holds a port the system picks: a port where nothing answers that a
// server of the test may bind beside the hold. (A port that no server may
// take at all is ExampleModbusDevice.hpp's RefusingPort.)
class PortHold {
public:
    // Holds nothing when the port cannot be bound (someone listens on it).
    explicit PortHold(std::uint16_t port);
    ~PortHold();
    PortHold(PortHold const&) = delete;
    PortHold& operator=(PortHold const&) = delete;

    bool held() const { return fd >= 0; }
    std::uint16_t port() const { return heldPort; }

private:
    int fd = -1;
    std::uint16_t heldPort = 0;
};

}  // namespace OstrelIot::Testing
