#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>

namespace OstrelIot::ProjectStreamer {

// The ports of the three servers, kept apart by type so that they cannot be
// swapped on their way from the configuration to the servers.
struct ScanServerPort {
    std::uint16_t value;
};
struct StreamServerPort {
    std::uint16_t value;
};
struct StatusServerPort {
    std::uint16_t value;
};

// The engineering tool looks for the device on every interface; tests keep
// the servers on the loopback interface.
inline boost::asio::ip::address anyIpv4Address() { return boost::asio::ip::address_v4::any(); }

}  // namespace OstrelIot::ProjectStreamer
