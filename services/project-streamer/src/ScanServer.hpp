#pragma once

#include "Ports.hpp"

#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// How many scan requests discovery answers: at most REPLIES_PER_SECOND
// within a second, from all senders together. A reply is 171 times the
// size of its request and goes to whatever sender address the datagram
// names, which anyone can forge: without a bound the device reflects every
// forged request, amplified, at the address it names. Twenty replies a
// second send at most about 20 KB/s there, no use to an attacker, while an
// engineering tool sends a handful of requests per scan (one per interface
// and a retry or two), so that several tools scanning the plant network in
// the same second are all answered. All senders share the budget: a bound
// per sender would do nothing against forged senders, which are countless.
class ScanReplyBudget {
public:
    using Clock = LogRepeatLimiter::Clock;
    static constexpr std::size_t REPLIES_PER_SECOND = 20;

    // Whether a request that came at `now` is answered; counts it if so.
    bool admit(Clock::time_point now);

private:
    std::optional<Clock::time_point> secondStart;
    std::size_t replies = 0;
};

// The discovery responder: answers the datagram "TWSCAN" with the reply
// above, sent to the requesting address and port, within its reply budget;
// any other datagram goes unanswered. Runs on the service's loop; the
// constructor binds and throws when it cannot. The clock is read once per
// scan request, for the budget and the line of those left unanswered.
class ScanServer {
public:
    using Clock = ScanReplyBudget::Clock;

    ScanServer(std::shared_ptr<ServiceAsioHandler> loop, ScanServerPort port,
               boost::asio::ip::address const& address = anyIpv4Address(),
               std::function<Clock::time_point()> clock = Clock::now);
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
    std::function<Clock::time_point()> clock;
    ScanReplyBudget budget;
    LogRepeatLimiter scanLines;
};

}  // namespace OstrelIot::ProjectStreamer
