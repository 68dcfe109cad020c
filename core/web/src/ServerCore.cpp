#include "detail/ServerCore.hpp"

#include "ostrel/web/Origin.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace OstrelIot::Web::detail {

namespace asio = boost::asio;

CoreBase::CoreBase(asio::io_context& ctx, ServerSettings s)
    : context(ctx), settings(std::move(s)), acceptor(ctx), acceptRetry(ctx) {}

std::uint64_t CoreBase::track(std::weak_ptr<Closable> connection) {
    auto id = ++nextId_;
    connections_.emplace(id, std::move(connection));
    return id;
}

void CoreBase::untrack(std::uint64_t id) { connections_.erase(id); }

void CoreBase::closeAll() {
    // Aborting a connection can end it at once, which erases it from the map.
    std::vector<std::weak_ptr<Closable>> open;
    open.reserve(connections_.size());
    for (auto const& [id, connection] : connections_) open.push_back(connection);
    for (auto const& weak : open) {
        if (auto connection = weak.lock()) connection->abort();
    }
}

bool CoreBase::admitConnection() {
    if (connections_.size() < settings.maxConnections) return true;
    // A flood of connections would otherwise write one line each; a burst is
    // reported once, and a flood that goes on once every period.
    constexpr auto reportPeriod = std::chrono::seconds(10);
    ++refusedSinceReport_;
    auto const now = std::chrono::steady_clock::now();
    if (!refusedBefore_ || now - lastRefusalReport_ >= reportPeriod) {
        spdlog::warn("{}: {} connections are open, the most allowed: new connections are closed at once "
                     "({} closed since the last report)",
                     settings.logName, connections_.size(), refusedSinceReport_);
        refusedBefore_ = true;
        lastRefusalReport_ = now;
        refusedSinceReport_ = 0;
    }
    return false;
}

unsigned CoreBase::screen(Request const& request) {
    unsigned status = 0;
    if (settings.refuseForeignOrigins && isForeignOrigin(request)) {
        status = 403;
    } else if (settings.jsonBodiesOnly && !request.body.empty() &&
               (request.method == "POST" || request.method == "PUT" || request.method == "DELETE") &&
               !declaresJsonBody(request)) {
        status = 415;
    }
    if (status != 0) reportScreened(request, status);
    return status;
}

// Every refused request is someone's mistake or an attack; either can come
// by the thousand, so a burst is reported once, and one that goes on once
// every period.
void CoreBase::reportScreened(Request const& request, unsigned status) {
    constexpr auto reportPeriod = std::chrono::seconds(10);
    ++screenedSinceReport_;
    auto const now = std::chrono::steady_clock::now();
    if (screenedBefore_ && now - lastScreenedReport_ < reportPeriod) return;
    auto const* origin = request.headers.find("Origin");
    auto const* type = request.headers.find("Content-Type");
    spdlog::warn("{}: Refused {} {} from {} with {}: {} ({} refused since the last report)", settings.logName,
                 request.method, request.path.substr(0, 200), request.remoteAddress, status,
                 status == 403 ? fmt::format("Origin \"{}\" is another site", origin ? origin->substr(0, 200) : "")
                               : fmt::format("the body is \"{}\", not JSON", type ? type->substr(0, 200) : ""),
                 screenedSinceReport_);
    screenedBefore_ = true;
    lastScreenedReport_ = now;
    screenedSinceReport_ = 0;
}

bool CoreBase::holdBodyBytes(std::size_t bytes) {
    if (bytes > settings.bodyBudget - std::min(bodyBytes_, settings.bodyBudget)) return false;
    bodyBytes_ += bytes;
    return true;
}

void CoreBase::releaseBodyBytes(std::size_t bytes) { bodyBytes_ -= std::min(bytes, bodyBytes_); }

bool CoreBase::onLoopThread() const { return context.get_executor().running_in_this_thread(); }

std::string addressText(asio::ip::address const& address) {
    if (address.is_v6()) {
        auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    }
    return address.to_string();
}

Peer peerOf(asio::ip::tcp::socket const& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return Peer{"0.0.0.0", 0};
    return Peer{addressText(endpoint.address()), endpoint.port()};
}

void closeOnExec(int descriptor) {
    int flags = ::fcntl(descriptor, F_GETFD);
    if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

asio::ssl::context makeTlsContext(TlsFiles const& files) {
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
    // TLS 1.0 and 1.1 are broken; browsers and tools all speak 1.2 or newer.
    if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
        throw std::runtime_error("set_min_proto_version: TLS 1.2 is not available");
    }
    // Both throw system errors whose text starts with the failing step.
    context.use_certificate_chain_file(files.certificateChainFile);
    context.use_private_key_file(files.privateKeyFile, asio::ssl::context::pem);
    return context;
}

}  // namespace OstrelIot::Web::detail
