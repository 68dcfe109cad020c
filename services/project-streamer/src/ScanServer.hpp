#pragma once

#include "Ports.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace OstrelIot::ProjectStreamer {

inline constexpr std::size_t SCAN_REPLY_SIZE = 1028;
inline constexpr std::size_t HOST_NAME_OFFSET = 0;
inline constexpr std::size_t HOST_NAME_FIELD = 265;
inline constexpr std::size_t BANNER_OFFSET = 265;
inline constexpr std::size_t BANNER_FIELD = 247;
inline constexpr std::size_t CLOCK_OFFSET = 1024;

using ScanReply = std::array<std::uint8_t, SCAN_REPLY_SIZE>;

// The discovery reply: host name and banner in their fields (cut to them,
// padded with NUL), the clock's seconds since 1970 (low 32 bits, least
// significant byte first) at the end.
ScanReply createAnswerBuffer(std::string_view hostName, std::string_view banner,
                             std::chrono::system_clock::time_point now);

// The request text of a datagram: its bytes up to the first NUL.
std::string_view bufferToString(std::uint8_t const* buffer, std::size_t count);

// The discovery responder: answers the datagram "TWSCAN" with the reply
// above, sent to the requesting address and port; any other datagram goes
// unanswered. Runs on the service's loop; the constructor binds and throws
// when it cannot.
class ScanServer {
public:
    ScanServer(std::shared_ptr<ServiceAsioHandler> loop, ScanServerPort port,
               boost::asio::ip::address const& address = anyIpv4Address());
    ~ScanServer();
    ScanServer(ScanServer const&) = delete;
    ScanServer& operator=(ScanServer const&) = delete;

    std::uint16_t port() const { return boundPort; }

private:
    void receive();
    void onMessage(std::string_view text);

    std::shared_ptr<ServiceAsioHandler> loop;
    // Completions queued before the responder went away must not touch it.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::array<std::uint8_t, 1024> buffer{};
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint sender;
    std::uint16_t boundPort = 0;
};

}  // namespace OstrelIot::ProjectStreamer
