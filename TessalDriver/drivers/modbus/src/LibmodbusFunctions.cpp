#include "LibmodbusFunctions.hpp"

#include "ostrel/core/LowDescriptors.hpp"
#include "ostrel/waits/HostLookup.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace OstrelIot::DriverModbus {

namespace {

using OstrelIot::LowDescriptors;

// The longest wait for a host name's addresses.
constexpr std::chrono::seconds LOOKUP_LIMIT{10};

// libmodbus waits on its descriptor with select(), which aborts the process
// for a descriptor of 1024 or more: every descriptor a context uses is kept
// below that (LowDescriptors), and handed back to its slot when the context
// goes. The release also remembers what a TCP context connects to, because
// the driver connects TCP contexts itself (see connectTcp).
struct ContextRelease {
    bool tcp = false;
    std::string host;
    std::string service;
    // The transaction id of the TCP context's last request (see
    // tcpTransaction); used on the connection's thread only.
    std::uint16_t transactionId = 0;

    void operator()(modbus_t* context) const {
        if (context == nullptr) return;
        int const descriptor = ::modbus_get_socket(context);
        if (descriptor >= 0) {
            // libmodbus's close restores a serial line's settings: it gets a
            // duplicate to close, so that the slot itself goes back.
            ::modbus_set_socket(context, ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
            LowDescriptors::close(descriptor);
        }
        ::modbus_close(context);
        ::modbus_free(context);
    }
};

ModbusContext wrap(modbus_t* context, ContextRelease release) {
    try {
        return ModbusContext(context, std::move(release));
    } catch (...) {
        release(context);
        throw;
    }
}

// A call on a missing context (the factory failed) fails like libmodbus
// fails a call on a closed one, instead of crashing inside the library.
int noContext() {
    errno = EINVAL;
    return -1;
}

// The wait ends with the interrupt too: a stop does not wait out the
// response time-out for a device that does not answer the connect.
int connectWithin(int socket, sockaddr const* address, socklen_t length, int milliseconds,
                  WaitInterrupt const& stopping) {
    if (::connect(socket, address, length) == 0) return 0;
    if (errno != EINPROGRESS) return -1;
    pollfd waiting[2] = {{socket, POLLOUT, 0}, {stopping.descriptor(), POLLIN, 0}};
    int ready = 0;
    do {
        ready = ::poll(waiting, stopping.descriptor() >= 0 ? 2 : 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return -1;
    if ((waiting[1].revents & POLLIN) != 0) {
        errno = ECANCELED;
        return -1;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// A link the driver only writes to sends nothing while no write comes: a
// device switched off or cut from the network would go unnoticed until the
// next write, which would be lost. The system probes such an idle link
// (after KEEP_ALIVE_IDLE seconds, KEEP_ALIVE_PROBES probes KEEP_ALIVE_GAP
// seconds apart) and gives it up when none is answered, which link_check
// then reports. A link that is read is never idle that long: nothing is
// probed on it.
constexpr int KEEP_ALIVE_IDLE = 5;
constexpr int KEEP_ALIVE_GAP = 2;
constexpr int KEEP_ALIVE_PROBES = 3;

void keepAlive(int socket) {
    int const on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &KEEP_ALIVE_IDLE, sizeof(KEEP_ALIVE_IDLE));
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &KEEP_ALIVE_GAP, sizeof(KEEP_ALIVE_GAP));
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &KEEP_ALIVE_PROBES, sizeof(KEEP_ALIVE_PROBES));
}

// libmodbus's own TCP connect creates the socket and waits for it with
// select() in one call, before a caller could move it below 1024. This is
// the same connect (each address of the host in turn, non-blocking, within
// the response time-out, no delay, low-delay type of service for IPv4) on a
// socket moved below the limit first; the context then takes the socket.
int connectTcp(modbus_t* context, std::string const& host, std::string const& service, WaitInterrupt const& stopping) {
    // A name is looked up on a thread of its own (lookUpHost), so that the
    // interrupt ends the wait for it; the limit stands above the name
    // service's own time-outs, which bounded the lookup before.
    auto const looked =
        lookUpHost(host, service, std::chrono::steady_clock::now() + LOOKUP_LIMIT, &stopping, AI_ADDRCONFIG);
    if (looked.outcome == HostAddresses::Outcome::Interrupted) {
        errno = ECANCELED;
        return -1;
    }
    if (looked.outcome != HostAddresses::Outcome::Found) {
        errno = ECONNREFUSED;  // what libmodbus reports for a name it cannot resolve
        return -1;
    }
    auto const* found = looked.addresses.get();
    std::uint32_t seconds = 0;
    std::uint32_t microseconds = 0;
    ::modbus_get_response_timeout(context, &seconds, &microseconds);
    int const milliseconds = static_cast<int>(seconds * 1000 + (microseconds + 999) / 1000);

    int failure = ECONNREFUSED;
    for (auto const* address = found; address != nullptr; address = address->ai_next) {
        int const created =
            ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
        if (created < 0) {
            failure = errno;
            continue;
        }
        int const socket = LowDescriptors::moveBelowSelectLimit(created);
        if (socket < 0) {
            failure = errno;
            ::close(created);
            continue;
        }
        int const on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        keepAlive(socket);
        if (address->ai_family == AF_INET) {
            int const lowDelay = IPTOS_LOWDELAY;
            ::setsockopt(socket, IPPROTO_IP, IP_TOS, &lowDelay, sizeof(lowDelay));
        }
        if (connectWithin(socket, address->ai_addr, address->ai_addrlen, milliseconds, stopping) == 0) {
            ::modbus_set_socket(context, socket);
            return 0;
        }
        failure = errno;
        LowDescriptors::close(socket);
        if (failure == ECANCELED) break;
    }
    errno = failure;
    return -1;
}

// A serial line is opened by libmodbus without a wait, so its descriptor can
// be moved below the limit afterwards.
int keepBelowSelectLimit(modbus_t* context) {
    int const low = LowDescriptors::moveBelowSelectLimit(::modbus_get_socket(context));
    if (low < 0) {
        int const error = errno;
        ::modbus_close(context);
        errno = error;
        return -1;
    }
    ::modbus_set_socket(context, low);
    return 0;
}

constexpr std::size_t TCP_HEADER = 7;

void putWord(std::vector<std::uint8_t>& bytes, int value) {
    bytes.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

int failWith(int error) {
    errno = error;
    return -1;
}

// One request and its reply on a TCP context. libmodbus 3.1.6 checks a TCP
// reply's transaction id but not its unit: a gateway that answers for
// another unit than the one asked would have that unit's values taken as
// this one's. The request goes out with a transaction id of our own, and
// libmodbus reads the reply whole (its length from its function code,
// within the response time-out) without checking it; the reply must then
// carry that id, protocol 0, the unit asked and the function asked, or an
// exception to it. A reply out of step fails with EMBBADDATA or
// EMBBADSLAVE, which the client takes as a link to renew; an exception
// with libmodbus's number for it. The PDU of the reply, function code
// first, is left in `reply`.
int tcpTransaction(modbus_t* context, ContextRelease& release, std::vector<std::uint8_t> const& pdu,
                   std::vector<std::uint8_t>& reply) {
    int const unit = ::modbus_get_slave(context);
    auto const id = ++release.transactionId;
    std::vector<std::uint8_t> request;
    request.reserve(TCP_HEADER + pdu.size());
    putWord(request, id);
    putWord(request, 0);
    putWord(request, static_cast<int>(pdu.size() + 1));
    request.push_back(static_cast<std::uint8_t>(unit));
    request.insert(request.end(), pdu.begin(), pdu.end());
    int const socket = ::modbus_get_socket(context);
    if (socket < 0) return failWith(EBADF);
    std::size_t sent = 0;
    while (sent < request.size()) {
        auto const written = ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        // A request is a few hundred bytes at most: a socket buffer that
        // cannot take them is a link that no longer moves.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return failWith(ETIMEDOUT);
        if (written <= 0) return -1;
        sent += static_cast<std::size_t>(written);
    }
    std::uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
    int const length = ::modbus_receive_confirmation(context, answer);
    if (length < 0) return -1;
    auto const word = [&](std::size_t at) { return (answer[at] << 8) | answer[at + 1]; };
    if (static_cast<std::size_t>(length) <= TCP_HEADER || word(0) != id || word(2) != 0) return failWith(EMBBADDATA);
    if (unit != MODBUS_TCP_SLAVE && answer[6] != unit) return failWith(EMBBADSLAVE);
    int const function = answer[TCP_HEADER];
    if (function == (pdu[0] | 0x80) && static_cast<std::size_t>(length) > TCP_HEADER + 1) {
        return failWith(MODBUS_ENOBASE + answer[TCP_HEADER + 1]);
    }
    if (function != pdu[0]) return failWith(EMBBADDATA);
    reply.assign(answer + TCP_HEADER, answer + length);
    return 0;
}

// Reads `count` registers or bits of a TCP context with tcpTransaction.
int tcpRead(modbus_t* context, ContextRelease& release, int function, int address, int count,
            std::vector<std::uint8_t>& data) {
    bool const registers = function == 0x03 || function == 0x04;
    // The most one reply can carry, as libmodbus limits its own requests.
    if (count < 1 || count > (registers ? MODBUS_MAX_READ_REGISTERS : MODBUS_MAX_READ_BITS)) {
        return failWith(EMBMDATA);
    }
    std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(function)};
    putWord(pdu, address);
    putWord(pdu, count);
    std::vector<std::uint8_t> reply;
    if (tcpTransaction(context, release, pdu, reply) < 0) return -1;
    std::size_t const bytes =
        registers ? 2 * static_cast<std::size_t>(count) : (static_cast<std::size_t>(count) + 7) / 8;
    if (reply.size() != 2 + bytes || reply[1] != bytes) return failWith(EMBBADDATA);
    data.assign(reply.begin() + 2, reply.end());
    return count;
}

int readWords(ModbusContext const& context, int function, int address, int count, std::uint16_t* words) {
    auto* const release = std::get_deleter<ContextRelease>(context);
    if (release == nullptr || !release->tcp) {
        return function == 0x03 ? ::modbus_read_registers(context.get(), address, count, words)
                                : ::modbus_read_input_registers(context.get(), address, count, words);
    }
    std::vector<std::uint8_t> data;
    if (tcpRead(context.get(), *release, function, address, count, data) < 0) return -1;
    for (int i = 0; i < count; ++i) {
        words[i] = static_cast<std::uint16_t>((data[2 * static_cast<std::size_t>(i)] << 8) |
                                              data[2 * static_cast<std::size_t>(i) + 1]);
    }
    return count;
}

int readBits(ModbusContext const& context, int function, int address, int count, std::uint8_t* bits) {
    auto* const release = std::get_deleter<ContextRelease>(context);
    if (release == nullptr || !release->tcp) {
        return function == 0x01 ? ::modbus_read_bits(context.get(), address, count, bits)
                                : ::modbus_read_input_bits(context.get(), address, count, bits);
    }
    std::vector<std::uint8_t> data;
    if (tcpRead(context.get(), *release, function, address, count, data) < 0) return -1;
    for (int i = 0; i < count; ++i) bits[i] = (data[static_cast<std::size_t>(i) / 8] >> (i % 8)) & 1;
    return count;
}

}  // namespace

ModbusContext LibmodbusFunctions::modbus_new_tcp_pi(std::string const& host, std::string const& service) {
    return wrap(::modbus_new_tcp_pi(host.c_str(), service.c_str()), ContextRelease{true, host, service});
}

ModbusContext LibmodbusFunctions::modbus_new_rtu(std::string const& device, int baud, char parity, int dataBits,
                                                 int stopBits) {
    return wrap(::modbus_new_rtu(device.c_str(), baud, parity, dataBits, stopBits), ContextRelease{});
}

int LibmodbusFunctions::modbus_connect(ModbusContext const& context) {
    if (!context) return noContext();
    auto const* release = std::get_deleter<ContextRelease>(context);
    if (release != nullptr && release->tcp) {
        return connectTcp(context.get(), release->host, release->service, stopping);
    }
    if (::modbus_connect(context.get()) < 0) return -1;
    return keepBelowSelectLimit(context.get());
}

int LibmodbusFunctions::modbus_set_slave(ModbusContext const& context, int unitId) {
    return context ? ::modbus_set_slave(context.get(), unitId) : noContext();
}

int LibmodbusFunctions::modbus_read_bits(ModbusContext const& context, int address, int count, std::uint8_t* bits) {
    return context ? readBits(context, 0x01, address, count, bits) : noContext();
}

int LibmodbusFunctions::modbus_read_input_bits(ModbusContext const& context, int address, int count,
                                               std::uint8_t* bits) {
    return context ? readBits(context, 0x02, address, count, bits) : noContext();
}

int LibmodbusFunctions::modbus_read_registers(ModbusContext const& context, int address, int count,
                                              std::uint16_t* words) {
    return context ? readWords(context, 0x03, address, count, words) : noContext();
}

int LibmodbusFunctions::modbus_read_input_registers(ModbusContext const& context, int address, int count,
                                                    std::uint16_t* words) {
    return context ? readWords(context, 0x04, address, count, words) : noContext();
}

int LibmodbusFunctions::modbus_write_bit(ModbusContext const& context, int address, int value) {
    if (!context) return noContext();
    auto* const release = std::get_deleter<ContextRelease>(context);
    if (release == nullptr || !release->tcp) return ::modbus_write_bit(context.get(), address, value);
    std::vector<std::uint8_t> pdu{0x05};
    putWord(pdu, address);
    putWord(pdu, value != 0 ? 0xFF00 : 0x0000);
    std::vector<std::uint8_t> reply;
    if (tcpTransaction(context.get(), *release, pdu, reply) < 0) return -1;
    // The reply repeats the request.
    return reply == pdu ? 1 : failWith(EMBBADDATA);
}

int LibmodbusFunctions::modbus_write_registers(ModbusContext const& context, int address, int count,
                                               std::uint16_t const* words) {
    if (!context) return noContext();
    auto* const release = std::get_deleter<ContextRelease>(context);
    if (release == nullptr || !release->tcp) return ::modbus_write_registers(context.get(), address, count, words);
    if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS) return failWith(EMBMDATA);
    std::vector<std::uint8_t> pdu{0x10};
    putWord(pdu, address);
    putWord(pdu, count);
    pdu.push_back(static_cast<std::uint8_t>(2 * count));
    for (int i = 0; i < count; ++i) putWord(pdu, words[i]);
    std::vector<std::uint8_t> reply;
    if (tcpTransaction(context.get(), *release, pdu, reply) < 0) return -1;
    // The reply repeats the address and the count.
    return reply.size() == 5 && std::equal(reply.begin(), reply.end(), pdu.begin()) ? count : failWith(EMBBADDATA);
}

int LibmodbusFunctions::modbus_flush(ModbusContext const& context) {
    return context ? ::modbus_flush(context.get()) : noContext();
}

int LibmodbusFunctions::modbus_set_byte_timeout(ModbusContext const& context, std::uint32_t seconds,
                                                std::uint32_t microseconds) {
    return context ? ::modbus_set_byte_timeout(context.get(), seconds, microseconds) : noContext();
}

// The descriptor stays open (it is the context's to close): a shutdown wakes
// the thread that waits on it without handing its number to anyone else. A
// connect under way has no context socket yet: the interrupt ends its waits.
int LibmodbusFunctions::interrupt(ModbusContext const& context) {
    stopping.interrupt();
    if (!context) return noContext();
    auto const* release = std::get_deleter<ContextRelease>(context);
    if (release == nullptr || !release->tcp) return -1;
    int const descriptor = ::modbus_get_socket(context.get());
    return descriptor < 0 ? -1 : ::shutdown(descriptor, SHUT_RDWR);
}

int LibmodbusFunctions::link_check(ModbusContext const& context) {
    if (!context) return noContext();
    auto const* release = std::get_deleter<ContextRelease>(context);
    if (release == nullptr || !release->tcp) return 0;
    int const descriptor = ::modbus_get_socket(context.get());
    if (descriptor < 0) return failWith(EBADF);
    pollfd link{descriptor, POLLIN | POLLRDHUP, 0};
    int ready = 0;
    do {
        ready = ::poll(&link, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return ready;
    if ((link.revents & POLLERR) != 0) {
        int error = 0;
        socklen_t size = sizeof(error);
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
        return failWith(error != 0 ? error : ECONNRESET);
    }
    if ((link.revents & (POLLHUP | POLLRDHUP | POLLNVAL)) != 0) return failWith(ECONNRESET);
    // Readable: bytes a device sent unasked, or the end of the stream.
    char byte = 0;
    auto const peeked = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) return failWith(ECONNRESET);
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    return 0;
}

}  // namespace OstrelIot::DriverModbus
