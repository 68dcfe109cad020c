/*
 * Answers scan requests over UDP on the service's loop. The constructor binds the socket and
 * starts the first receive; each completion passes its datagram to onMessage and only then starts
 * the next receive. So one datagram is handled at a time, and `buffer` and `sender` hold still
 * while it is answered. The chain ends when the socket closes or the shared `alive` flag is
 * cleared.
 */
#include "ScanServer.hpp"

#include "ostrel/core/VersionInfo.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace OstrelIot::ProjectStreamer {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view SCAN_REQUEST = "TWSCAN";

// The array starts zeroed and its last byte is withheld from the call, so even a cut name ends in
// NUL. A failure gives an empty name, which leaves the reply's host field all NUL.
std::string hostName() {
    std::array<char, 1024> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return {};
    return std::string(name.data());
}

// Relies on a zeroed reply for the padding. A text that fills its field gets no NUL after it: a
// 265-byte host name runs right up to the banner.
void place(ScanReply& reply, std::size_t offset, std::size_t field, std::string_view text) {
    std::copy_n(text.begin(), std::min(field, text.size()), reply.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

ScanReply createAnswerBuffer(std::string_view hostName, std::string_view banner,
                             std::chrono::system_clock::time_point now) {
    // Zeroed because the fields end at byte 512 (265 + 247) and nothing writes the bytes from
    // there to the clock at 1024.
    ScanReply reply{};
    place(reply, HOST_NAME_OFFSET, HOST_NAME_FIELD, hostName);
    place(reply, BANNER_OFFSET, BANNER_FIELD, banner);
    auto const seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    // Shifting keeps the byte order independent of the host's: 0x65000001 seconds go out as 01 00
    // 00 65.
    for (std::size_t i = 0; i < 4; ++i) reply[CLOCK_OFFSET + i] = static_cast<std::uint8_t>(seconds >> (8 * i));
    return reply;
}

// The result is a view into the buffer, valid until the next receive overwrites it. Without a NUL
// it spans all `count` bytes.
std::string_view bufferToString(std::uint8_t const* buffer, std::size_t count) {
    auto const end = std::find(buffer, buffer + count, std::uint8_t{0});
    return {reinterpret_cast<char const*>(buffer), static_cast<std::size_t>(end - buffer)};
}

bool ScanReplyBudget::admit(Clock::time_point now) {
    // The second starts with a request, not on a clock tick: one opened at 0.4 s lasts until 1.4
    // s. Refused requests neither count nor extend it.
    if (!secondStart || now - *secondStart >= std::chrono::seconds(1)) {
        secondStart = now;
        replies = 0;
    }
    if (replies >= REPLIES_PER_SECOND) return false;
    ++replies;
    return true;
}

ScanServer::ScanServer(std::shared_ptr<ServiceAsioHandler> loop, ScanServerPort port, asio::ip::address const& address,
                       std::function<Clock::time_point()> clock)
    : loop(std::move(loop)), socket(*this->loop->ioContext), clock(std::move(clock)) {
    udp::endpoint const endpoint(address, port.value);
    boost::system::error_code error;
    socket.open(endpoint.protocol(), error);
    if (error) throw boost::system::system_error(error, "open");
    socket.bind(endpoint, error);
    if (error) throw boost::system::system_error(error, "bind");
    // Read back because port 0 lets the system choose one.
    boundPort = socket.local_endpoint().port();
    spdlog::info("project-streamer: Started scan server on port {}", boundPort);
    receive();
}

ScanServer::~ScanServer() {
    *alive = false;
    boost::system::error_code ignored;
    socket.close(ignored);
}

void ScanServer::receive() {
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [this, alive = alive](boost::system::error_code const& error, std::size_t count) {
                                  // The flag is tested first, since `this` may already be gone;
                                  // the lambda's own copy keeps the flag itself alive.
                                  if (!*alive || error == asio::error::operation_aborted) return;
                                  // A failed receive (an ICMP error of an earlier reply) ends
                                  // that datagram, not discovery.
                                  if (!error) onMessage(bufferToString(buffer.data(), count));
                                  receive();
                              });
}

void ScanServer::onMessage(std::string_view text) {
    if (text != SCAN_REQUEST) return;
    auto const now = clock();
    if (!budget.admit(now)) {
        if (auto const note = scanLines.admit("scan unanswered", now)) {
            spdlog::warn(
                "project-streamer: Left the scan request of {} unanswered: discovery answers at most {} "
                "requests a second{}",
                sender.address().to_string(), ScanReplyBudget::REPLIES_PER_SECOND, *note);
        }
        return;
    }
    auto const banner = fmt::format("TESSAL-WEB Embedded Systems v. {}", VersionInfo::VERSION);
    auto const reply = createAnswerBuffer(hostName(), banner, std::chrono::system_clock::now());
    boost::system::error_code error;
    // UDP sockets raise no SIGPIPE; a reply that cannot go out is this reply's loss only.
    socket.send_to(asio::buffer(reply), sender, 0, error);
    // A forged sender the device may not send to (a broadcast address)
    // fails every reply: the line is limited as the requests are.
    if (!error) return;
    if (auto const note = scanLines.admit("scan reply failed", now)) {
        spdlog::warn("project-streamer: Couldn't answer the scan request of {}: {}{}", sender.address().to_string(),
                     error.message(), *note);
    }
}

}  // namespace OstrelIot::ProjectStreamer
