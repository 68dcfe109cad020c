#include "ostrel/testing/PortHold.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace OstrelIot::Testing {

PortHold::PortHold(std::uint16_t port) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int const no = 0;
    int const yes = 1;
    // Dual stack, so that a bind of the port on any IPv4 or IPv6 address
    // meets the hold; SO_REUSEADDR, so that the returning peer's listener
    // (which sets it too) may bind beside it, while a bind(0) or connect()
    // of anybody else is never given the port.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        fd = -1;
        return;
    }
    heldPort = ntohs(address.sin6_port);
}

PortHold::~PortHold() {
    if (fd >= 0) ::close(fd);
}

}  // namespace OstrelIot::Testing
