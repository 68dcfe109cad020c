#include "detail/ServerCore.hpp"

#include "ostrel/web/Origin.hpp"

#include "ostrel/core/AddressGroup.hpp"

#include <boost/endian/conversion.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace OstrelIot::Web::detail {

namespace asio = boost::asio;

namespace {

// A request's target or a Referer as a log line shows it, without its
// query and fragment: the operator server's routes carry the session key
// as "?sessionId=", which no log line may hold.
std::string quotedTargetForLog(std::string_view target) {
    auto const cut = target.find_first_of("?#");
    if (cut == std::string_view::npos) return quotedForLog(target);
    return fmt::format("{} (its query of {} bytes left out)", quotedForLog(target.substr(0, cut)), target.size() - cut);
}

// One address gets at most this part of the body budget.
constexpr std::size_t BODY_BUDGET_SHARES = 8;
// A body within this room is charged to the room of small bodies. The largest
// ordinary requests of the screens fit: a write ("/WriteTag" with a number,
// some 50 bytes; a text of a few KiB), a session's opening (a few dozen
// bytes), a screen's registration (about 1,400 element ids of the example's
// form). Larger ones (a list of definitions, a long text) are charged from
// their first byte once their room passes it.
constexpr std::size_t SMALL_BODY_BYTES = 16 * 1024;
// All connections' small bodies together stay within this part of the body
// budget besides it: a server with a small budget for many connections
// charges smaller bodies.
constexpr std::size_t SMALL_BODIES_PART = 4;
// How often a request for a name that is not the device's may make the host
// name be read again.
constexpr auto HOST_NAME_REFRESH = std::chrono::seconds(5);

std::string currentHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// A target in absolute form ("GET http://name/path") names the request's
// host itself, and a server takes it in place of the Host field: the check
// applies to it. Its authority, credentials included (they make it
// malformed); nothing for the usual form ("/path").
std::optional<std::string_view> authorityOfTarget(std::string_view target) {
    if (target.starts_with('/')) return std::nullopt;
    auto const scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    auto authority = target.substr(scheme + 3);
    return authority.substr(0, authority.find_first_of("/?#"));
}

// A TLS 1.3 ClientHello must hold a key share of a group the server takes:
// one without would be answered with a request to retry, and the second
// ClientHello comes after the connection's first bytes were looked at
// (CoreBase::admitsTlsStart), so that the TLS library would take room for
// whatever length it announces, up to 128 KiB. Clients send a share of
// X25519 or P-256 in their first ClientHello; TLS 1.2 has no retry.
int refuseRetryRequests(SSL* ssl, int* alert, void*) {
    unsigned char const* data = nullptr;
    std::size_t size = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &size) != 1 || size < 1) {
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    bool tls13 = false;
    // A length byte, then two bytes a version.
    for (std::size_t at = 1; at + 2 <= size && at + 1 <= data[0]; at += 2) {
        tls13 = tls13 || boost::endian::load_big_u16(data + at) == TLS1_3_VERSION;
    }
    if (!tls13) return SSL_CLIENT_HELLO_SUCCESS;
    // The groups of OpenSSL's default list: x25519, P-256, x448, P-521,
    // P-384 and the finite-field ones.
    auto const taken = [](unsigned group) {
        return group == 0x001d || group == 0x0017 || group == 0x001e || group == 0x0019 || group == 0x0018 ||
               (group >= 0x0100 && group <= 0x0104);
    };
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &data, &size) == 1 && size >= 2) {
        for (std::size_t at = 2; at + 4 <= size;) {
            // Two bytes the group, two the length of its key.
            if (taken(boost::endian::load_big_u16(data + at))) return SSL_CLIENT_HELLO_SUCCESS;
            at += 4 + boost::endian::load_big_u16(data + at + 2);
        }
    }
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
}

}  // namespace

// A client may hold at most half of the connections, whatever the setting
// says, so that a second one always gets in; and an eighth of the body
// budget, but always room for one body of the largest size. Small bodies
// take nothing of the budget but room of their own: at the default limits
// 16 KiB a connection, 8 MiB for all 512 at once (within the process's
// room of small bodies), an address its places' worth.
CoreBase::CoreBase(asio::io_context& ctx, ServerSettings s)
    : context(ctx),
      settings(std::move(s)),
      acceptor(ctx),
      acceptRetry(ctx),
      smallBody(std::min(SMALL_BODY_BYTES,
                         settings.bodyBudget / SMALL_BODIES_PART / std::max<std::size_t>(settings.maxConnections, 1))),
      places(settings.maxConnections,
             std::min(settings.maxConnectionsPerAddress, std::max<std::size_t>(settings.maxConnections / 2, 1))),
      bodies(settings.bodyBudget, std::max(settings.bodyLimit, settings.bodyBudget / BODY_BUDGET_SHARES),
             settings.clientBudgets ? &settings.clientBudgets->bodies : nullptr),
      smallBodies(places.limit * smallBody, places.share * smallBody,
                  settings.clientBudgets ? &settings.clientBudgets->smallBodies : nullptr),
      answers(settings.answerBudget, settings.answerBytesPerAddress,
              settings.answersWithin  ? settings.answersWithin.get()
              : settings.clientBudgets ? &settings.clientBudgets->answers
                                       : nullptr),
      hostName(currentHostName()),
      hostNameRead(std::chrono::steady_clock::now()) {}

std::uint64_t CoreBase::track(std::weak_ptr<Closable> connection, WaitingMessages* waiting) {
    auto id = ++nextId;
    connections.emplace(id, Tracked{std::move(connection), waiting});
    return id;
}

void CoreBase::untrack(std::uint64_t id) { connections.erase(id); }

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
std::optional<std::size_t> CoreBase::Refusals::due() {
    constexpr auto reportPeriod = std::chrono::seconds(10);
    auto const now = std::chrono::steady_clock::now();
    if (before && now - lastReport < reportPeriod) {
        ++sinceReport;
        return std::nullopt;
    }
    before = true;
    lastReport = now;
    return std::exchange(sinceReport, 0) + 1;
}

// One client must not take every slot: past its share, its own new
// connections are closed, and everybody else still gets in; nor may a few
// clients holding their shares take the last ones, kept for newcomers.
std::shared_ptr<void const> CoreBase::admitConnection(std::string const& address) {
    if (auto place = places.take(address, 1)) return place;
    // Never a connection closed for a newcomer that its share or the room
    // kept for newcomers would refuse anyway.
    if (places.held() >= places.limit && places.fits(address, 1, 1) && makeRoom()) {
        if (auto place = places.take(address, 1)) {
            if (auto const reported = closedForRoom.due()) {
                spdlog::warn(
                    "{}: {} connections are open, the most allowed: the one that waited longest for its "
                    "client is closed for a new one ({} closed since the last report)",
                    settings.logName, places.held(), *reported);
            }
            return place;
        }
    }
    auto const fromAddress = places.heldBy(address);
    if (places.held() >= places.limit) {
        if (auto const reported = refused.due()) {
            spdlog::warn(
                "{}: {} connections are open, the most allowed: new connections are closed at once "
                "({} closed since the last report)",
                settings.logName, places.held(), *reported);
        }
    } else if (fromAddress >= places.share) {
        if (auto const reported = refusedFromAddress.due()) {
            spdlog::warn(
                "{}: {} connections from {} are open, the most allowed from one address: its new "
                "connections are closed at once ({} closed since the last report)",
                settings.logName, fromAddress, address, *reported);
        }
    } else if (auto const reported = refusedForNewcomers.due()) {
        spdlog::warn(
            "{}: {} connections are open, the last {} of {} kept for addresses holding at most {}; {} holds {}: "
            "its new connections are closed at once ({} closed since the last report)",
            settings.logName, places.held(), places.reserve, places.limit, places.newcomer, address, fromAddress,
            *reported);
    }
    return nullptr;
}

bool CoreBase::admitsTlsStart(std::string_view head, std::string const& address) {
    constexpr unsigned char handshakeRecord = 0x16;
    constexpr unsigned char clientHello = 0x01;
    // A record's type, version and length (2 + 2 bytes); its handshake
    // message's type and length (3 bytes).
    auto const* bytes = reinterpret_cast<unsigned char const*>(head.data());
    if (head.size() < TLS_START_BYTES || bytes[0] != handshakeRecord) return true;
    std::size_t const recordLength = boost::endian::load_big_u16(bytes + 3);
    std::size_t const announced = boost::endian::load_big_u24(bytes + 6);
    std::string fault;
    if (recordLength < TLS_START_BYTES - 5) {
        fault = fmt::format("a first record of {} bytes", recordLength);
    } else if (bytes[5] == clientHello && announced > MAX_CLIENT_HELLO_BYTES) {
        fault = fmt::format("a ClientHello of {} bytes (at most {})", announced, MAX_CLIENT_HELLO_BYTES);
    } else {
        return true;
    }
    if (auto const reported = refusedTlsStarts.due()) {
        spdlog::warn("{}: a TLS connection from {} that begins with {} is closed ({} closed since the last report)",
                     settings.logName, address, fault, *reported);
    }
    return false;
}

bool CoreBase::makeRoom() {
    std::shared_ptr<Closable> first;
    auto firstEnd = std::chrono::steady_clock::time_point::max();
    for (auto const& [id, tracked] : connections) {
        auto connection = tracked.connection.lock();
        if (!connection) continue;
        if (auto const end = connection->waitsForClientUntil(); end && (!first || *end < firstEnd)) {
            first = std::move(connection);
            firstEnd = *end;
        }
    }
    if (!first) return false;
    first->closeForRoom();
    return true;
}

bool CoreBase::isOwnHostName(std::string_view name) {
    if (name.empty()) return false;
    if (isIpAddress(name) || equalsIgnoringCase(name, "localhost") || equalsIgnoringCase(name, hostName)) return true;
    for (auto const& allowed : settings.allowedHostNames) {
        if (equalsIgnoringCase(name, allowed)) return true;
    }
    if (auto const now = std::chrono::steady_clock::now(); now - hostNameRead >= HOST_NAME_REFRESH) {
        hostNameRead = now;
        hostName = currentHostName();
        return equalsIgnoringCase(name, hostName);
    }
    return false;
}

unsigned CoreBase::screen(RequestHead const& head) {
    auto const fault = faultOf(head);
    if (!fault) return 0;
    reportScreened(head, *fault);
    return statusOf(*fault);
}

// The Host comes first: the Origin is compared with it, and a page under a
// rebound DNS name sends that name in both. A field that two readers could
// read as two different hosts (a second Host, a port that one takes as a
// number and another as a name) is refused before it is compared at all.
std::optional<CoreBase::Fault> CoreBase::faultOf(RequestHead const& head) {
    if (head.hostFields > 1 || head.originFields > 1) return Fault::RepeatedField;
    std::optional<Authority> host;
    if (head.host) {
        host = parseAuthority(*head.host);
        if (!host) return Fault::MalformedHost;
    } else if (head.version >= 11) {
        // HTTP/1.1 requires the field; HTTP/1.0 clients may leave it out
        // and are taken for another host, as before.
        return Fault::NoHost;
    }
    if (auto const target = authorityOfTarget(head.target)) {
        host = parseAuthority(*target);
        if (!host) return Fault::MalformedTarget;
    }
    if (!host || !isOwnHostName(host->name)) return Fault::OtherHost;

    bool const changes = head.upgrade || CoreBase::changesState(head.method);
    if (settings.refuseForeignOrigins) {
        if (head.origin) {
            switch (judgeOrigin(*head.origin, *host)) {
                case OriginIs::Malformed: return Fault::MalformedOrigin;
                case OriginIs::OtherSite: return Fault::OtherSite;
                case OriginIs::SameSite: break;
            }
        }
        if (changes && head.referer && isForeignReferer(*head.referer, *host)) return Fault::OtherSite;
    }
    if (changes && !head.upgrade) {
        bool const json = head.contentType && declaresJson(*head.contentType);
        if ((settings.jsonWithoutOrigin && !head.origin && !json) ||
            (settings.jsonBodiesOnly && head.hasBody && !json)) {
            return Fault::NotJson;
        }
    }
    return std::nullopt;
}

unsigned CoreBase::statusOf(Fault fault) {
    switch (fault) {
        case Fault::RepeatedField:
        case Fault::NoHost:
        case Fault::MalformedHost:
        case Fault::MalformedTarget:
        case Fault::MalformedOrigin: return 400;
        case Fault::OtherHost: return 421;
        case Fault::OtherSite: return 403;
        case Fault::NotJson: return 415;
    }
    return 400;
}

std::string_view CoreBase::reasonOf(unsigned status) {
    switch (status) {
        case 421: return "the request's Host is no name of this device";
        case 403: return "the request comes from a page of another site";
        case 415: return "a request that changes something sends JSON and says so in its Content-Type";
        default: return "the request's Host, Origin or target field is malformed or repeated";
    }
}

// Every refused request is someone's mistake or an attack; either can come
// by the thousand, so a burst is reported once, and one that goes on once
// every period.
void CoreBase::reportScreened(RequestHead const& head, Fault fault) {
    auto const reported = screened.due();
    if (!reported) return;
    auto const field = [](std::optional<std::string_view> const& value) {
        return quotedForLog(value ? *value : std::string_view());
    };
    std::string reason;
    switch (fault) {
        case Fault::RepeatedField:
            reason = fmt::format("it has {} Host and {} Origin fields, more than one is malformed", head.hostFields,
                                 head.originFields);
            break;
        case Fault::NoHost: reason = "it has no Host field"; break;
        case Fault::MalformedHost: reason = fmt::format("Host {} is malformed", field(head.host)); break;
        case Fault::MalformedTarget: reason = "the host of its target is malformed"; break;
        case Fault::OtherHost: reason = fmt::format("Host {} is no name of this device", field(head.host)); break;
        case Fault::MalformedOrigin: reason = fmt::format("Origin {} is malformed", field(head.origin)); break;
        case Fault::OtherSite:
            reason = fmt::format("Origin {} or Referer {} is another site", field(head.origin),
                                 quotedTargetForLog(head.referer.value_or(std::string_view())));
            break;
        case Fault::NotJson: reason = fmt::format("the body is {}, not JSON", field(head.contentType)); break;
    }
    spdlog::warn("{}: Refused {} {} from {} with {}: {} ({} refused since the last report)", settings.logName,
                 cutForLog(head.method), quotedTargetForLog(head.target), head.remoteAddress, statusOf(fault), reason,
                 *reported);
}

bool CoreBase::changesState(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool CoreBase::holdBodyBytes(std::string const& address, std::size_t bytes) { return bodies.hold(address, bytes); }

void CoreBase::releaseBodyBytes(std::string const& address, std::size_t bytes) { bodies.release(address, bytes); }

bool CoreBase::holdWaiting(std::string const& payload, WaitingMessages& receiver) {
    auto const& group = receiver.waitingGroup();
    while (!chargeWaiting(payload, group)) {
        if (!makeWaitingRoom(payload.size(), receiver)) {
            receiver.closeForBudget(waitingTotal);
            return false;
        }
    }
    auto& held = waitingHolders[&payload];
    if (++held.holders == 1) {
        held.bytes = payload.size();
        waitingTotal += held.bytes;
    }
    return true;
}

bool CoreBase::chargeWaiting(std::string const& payload, std::string const& group) {
    if (!settings.clientBudgets) return true;
    auto& budget = settings.clientBudgets->answers;
    auto found = waitingHolders.find(&payload);
    bool const first = found == waitingHolders.end() || found->second.holders == 0;
    std::shared_ptr<void const> once;
    if (first) {
        once = budget.takeOnce(group, payload.size());
        if (!once) return false;
    }
    if (!first) {
        auto& groups = found->second.groups;
        auto const holding = std::find_if(groups.begin(), groups.end(), [&](auto const& g) { return g.group == group; });
        if (holding != groups.end()) {
            ++holding->holders;
            return true;
        }
    }
    auto share = budget.takeShare(group, payload.size());
    if (!share) return false;
    auto& held = waitingHolders[&payload];
    if (first) held.once = std::move(once);
    held.groups.push_back({group, 1, std::move(share)});
    return true;
}

void CoreBase::releaseWaiting(std::string const& payload, std::string const& group) {
    auto const found = waitingHolders.find(&payload);
    if (found == waitingHolders.end()) return;
    auto& held = found->second;
    auto& groups = held.groups;
    if (auto const holding = std::find_if(groups.begin(), groups.end(), [&](auto const& g) { return g.group == group; });
        holding != groups.end() && --holding->holders == 0) {
        groups.erase(holding);
    }
    if (--held.holders > 0) return;
    waitingTotal -= std::min(held.bytes, waitingTotal.load());
    waitingHolders.erase(found);
}

// The websockets of every server are looked at: a client that reads nothing
// on one server and reads on another holds its group's share on the first.
// A holder on this server's thread (the servers of a pair share one) lets go
// at once; one on another thread as soon as that runs, and the payload then
// finds no room now.
bool CoreBase::makeWaitingRoom(std::size_t bytes, WaitingMessages const& receiver) {
    if (!settings.clientBudgets) return false;
    auto& process = *settings.clientBudgets;
    auto const& budget = process.answers;
    auto const& group = receiver.waitingGroup();
    bool const shareFull = budget.heldBy(group) + bytes > budget.share;
    // The receiver, when it holds the most, is the one that does not read.
    auto const least = std::max(receiver.waitingBytes(), shareFull ? std::size_t{0} : budget.newcomer);
    auto const victim = process.waiting.largest(shareFull ? group : std::string(), least, receiver.waitingHolding());
    if (!victim) return false;
    victim->letGo();
    return victim->bytes.load() == 0;
}

// The connection that holds the most is the one that does not read: one
// that reads holds what arrived since its last read. A payload it shares
// with others stays counted until its last holder lets it go, so more than
// one such connection may have to go.
void CoreBase::keepWaitingWithinBudget() {
    while (waitingTotal > settings.websocketQueueBudget) {
        WaitingMessages* largest = nullptr;
        std::weak_ptr<Closable> holder;
        std::size_t most = 0;
        for (auto const& [id, tracked] : connections) {
            if (!tracked.waiting) continue;
            if (auto const bytes = tracked.waiting->waitingBytes(); bytes > most) {
                most = bytes;
                largest = tracked.waiting;
                holder = tracked.connection;
            }
        }
        auto const alive = holder.lock();
        if (!largest || !alive) return;
        largest->closeForBudget(waitingTotal);
        // It holds nothing now; should it still, it would be chosen for ever.
        if (largest->waitingBytes() > 0) return;
    }
}

void CoreBase::warnFailure(std::string_view what, std::string_view path, char const* error) {
    auto const note = failures.admit("handler failed");
    if (!note) return;
    if (error) {
        spdlog::warn("{}: {} {} failed: {}{}", settings.logName, what, quotedTargetForLog(path), cutForLog(error), *note);
    } else {
        spdlog::warn("{}: {} {} failed{}", settings.logName, what, quotedTargetForLog(path), *note);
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
    if (ec) return Peer{"0.0.0.0", 0, "0.0.0.0"};
    auto address = addressText(endpoint.address());
    auto group = addressGroupOf(address);
    return Peer{std::move(address), endpoint.port(), std::move(group)};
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
    // An idle connection keeps no record buffers (some 34 KB): they are
    // taken again when its next record comes or goes.
    SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_client_hello_cb(context.native_handle(), refuseRetryRequests, nullptr);
    return context;
}

}  // namespace OstrelIot::Web::detail
