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

std::uint64_t CoreBase::track(std::weak_ptr<Closable> connection, std::string const& address) {
    auto id = ++nextId;
    connections.emplace(id, Tracked{std::move(connection), address});
    ++perAddress[address];
    return id;
}

void CoreBase::untrack(std::uint64_t id) {
    auto const found = connections.find(id);
    if (found == connections.end()) return;
    if (auto const count = perAddress.find(found->second.address); count != perAddress.end()) {
        if (--count->second == 0) perAddress.erase(count);
    }
    connections.erase(found);
}

void CoreBase::closeAll() {
    // Aborting a connection can end it at once, which erases it from the map.
    std::vector<std::weak_ptr<Closable>> open;
    open.reserve(connections.size());
    for (auto const& [id, tracked] : connections) open.push_back(tracked.connection);
    for (auto const& weak : open) {
        if (auto connection = weak.lock()) connection->abort();
    }
}

// A flood of connections would otherwise write one line each; a burst is
// reported once, and a flood that goes on once every period.
bool CoreBase::Refusals::count() {
    constexpr auto reportPeriod = std::chrono::seconds(10);
    auto const now = std::chrono::steady_clock::now();
    if (before && now - lastReport < reportPeriod) {
        ++sinceReport;
        return false;
    }
    before = true;
    lastReport = now;
    return true;
}

// One client must not take every slot: past its share, its own new
// connections are closed, and everybody else still gets in.
bool CoreBase::admitConnection(std::string const& address) {
    if (connections.size() >= settings.maxConnections) {
        if (refused.count()) {
            spdlog::warn(
                "{}: {} connections are open, the most allowed: new connections are closed at once "
                "({} closed since the last report)",
                settings.logName, connections.size(), refused.sinceReport + 1);
            refused.sinceReport = 0;
        }
        return false;
    }
    auto const fromAddress = perAddress.find(address);
    if (fromAddress != perAddress.end() && fromAddress->second >= settings.maxConnectionsPerAddress) {
        if (refusedFromAddress.count()) {
            spdlog::warn(
                "{}: {} connections from {} are open, the most allowed from one address: its new "
                "connections are closed at once ({} closed since the last report)",
                settings.logName, fromAddress->second, address, refusedFromAddress.sinceReport + 1);
            refusedFromAddress.sinceReport = 0;
        }
        return false;
    }
    return true;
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
    if (!screened.count()) return;
    auto const* origin = request.headers.find("Origin");
    auto const* type = request.headers.find("Content-Type");
    spdlog::warn("{}: Refused {} {} from {} with {}: {} ({} refused since the last report)", settings.logName,
                 cutForLog(request.method), quotedForLog(request.path), request.remoteAddress, status,
                 status == 403 ? fmt::format("Origin {} is another site", quotedForLog(origin ? *origin : ""))
                               : fmt::format("the body is {}, not JSON", quotedForLog(type ? *type : "")),
                 screened.sinceReport + 1);
    screened.sinceReport = 0;
}

bool CoreBase::holdBodyBytes(std::size_t bytes) {
    if (bytes > settings.bodyBudget - std::min(bodyBytes, settings.bodyBudget)) return false;
    bodyBytes += bytes;
    return true;
}

void CoreBase::releaseBodyBytes(std::size_t bytes) { bodyBytes -= std::min(bytes, bodyBytes); }

void CoreBase::warnFailure(std::string_view what, std::string_view path, char const* error) {
    auto const note = failures.admit("handler failed");
    if (!note) return;
    if (error) {
        spdlog::warn("{}: {} {} failed: {}{}", settings.logName, what, quotedForLog(path), cutForLog(error), *note);
    } else {
        spdlog::warn("{}: {} {} failed{}", settings.logName, what, quotedForLog(path), *note);
    }
}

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
