#include "LibmodbusFunctions.hpp"

#include "ostrel/core/LowDescriptors.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace OstrelIot::DriverModbus {

namespace {

using OstrelIot::LowDescriptors;

// libmodbus waits on its descriptor with select(), which aborts the process
// for a descriptor of 1024 or more: every descriptor a context uses is kept
// below that (LowDescriptors), and handed back to its slot when the context
// goes. The release also remembers what a TCP context connects to, because
// the driver connects TCP contexts itself (see connectTcp).
struct ContextRelease {
    bool tcp = false;
    std::string host;
    std::string service;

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

int connectWithin(int socket, sockaddr const* address, socklen_t length, int milliseconds) {
    if (::connect(socket, address, length) == 0) return 0;
    if (errno != EINPROGRESS) return -1;
    pollfd waiting{socket, POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&waiting, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return -1;
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// libmodbus's own TCP connect creates the socket and waits for it with
// select() in one call, before a caller could move it below 1024. This is
// the same connect (each address of the host in turn, non-blocking, within
// the response time-out, no delay, low-delay type of service for IPv4) on a
// socket moved below the limit first; the context then takes the socket.
int connectTcp(modbus_t* context, std::string const& host, std::string const& service) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
        errno = ECONNREFUSED;  // what libmodbus reports for a name it cannot resolve
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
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
        if (address->ai_family == AF_INET) {
            int const lowDelay = IPTOS_LOWDELAY;
            ::setsockopt(socket, IPPROTO_IP, IP_TOS, &lowDelay, sizeof(lowDelay));
        }
        if (connectWithin(socket, address->ai_addr, address->ai_addrlen, milliseconds) == 0) {
            ::modbus_set_socket(context, socket);
            return 0;
        }
        failure = errno;
        LowDescriptors::close(socket);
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
    if (release != nullptr && release->tcp) return connectTcp(context.get(), release->host, release->service);
    if (::modbus_connect(context.get()) < 0) return -1;
    return keepBelowSelectLimit(context.get());
}

int LibmodbusFunctions::modbus_set_slave(ModbusContext const& context, int unitId) {
    return context ? ::modbus_set_slave(context.get(), unitId) : noContext();
}

int LibmodbusFunctions::modbus_read_bits(ModbusContext const& context, int address, int count, std::uint8_t* bits) {
    return context ? ::modbus_read_bits(context.get(), address, count, bits) : noContext();
}

int LibmodbusFunctions::modbus_read_input_bits(ModbusContext const& context, int address, int count,
                                               std::uint8_t* bits) {
    return context ? ::modbus_read_input_bits(context.get(), address, count, bits) : noContext();
}

int LibmodbusFunctions::modbus_read_registers(ModbusContext const& context, int address, int count,
                                              std::uint16_t* words) {
    return context ? ::modbus_read_registers(context.get(), address, count, words) : noContext();
}

int LibmodbusFunctions::modbus_read_input_registers(ModbusContext const& context, int address, int count,
                                                    std::uint16_t* words) {
    return context ? ::modbus_read_input_registers(context.get(), address, count, words) : noContext();
}

int LibmodbusFunctions::modbus_write_bit(ModbusContext const& context, int address, int value) {
    return context ? ::modbus_write_bit(context.get(), address, value) : noContext();
}

int LibmodbusFunctions::modbus_write_registers(ModbusContext const& context, int address, int count,
                                               std::uint16_t const* words) {
    return context ? ::modbus_write_registers(context.get(), address, count, words) : noContext();
}

int LibmodbusFunctions::modbus_flush(ModbusContext const& context) {
    return context ? ::modbus_flush(context.get()) : noContext();
}

int LibmodbusFunctions::modbus_set_byte_timeout(ModbusContext const& context, std::uint32_t seconds,
                                                std::uint32_t microseconds) {
    return context ? ::modbus_set_byte_timeout(context.get(), seconds, microseconds) : noContext();
}

// The descriptor stays open (it is the context's to close): a shutdown wakes
// the thread that waits on it without handing its number to anyone else.
int LibmodbusFunctions::interrupt(ModbusContext const& context) {
    if (!context) return noContext();
    auto const* release = std::get_deleter<ContextRelease>(context);
    if (release == nullptr || !release->tcp) return -1;
    int const descriptor = ::modbus_get_socket(context.get());
    return descriptor < 0 ? -1 : ::shutdown(descriptor, SHUT_RDWR);
}

}  // namespace OstrelIot::DriverModbus
