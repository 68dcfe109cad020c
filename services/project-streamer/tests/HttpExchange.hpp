#pragma once

// One HTTP/1.1 request on its own loopback connection, answered as
// "<status> <body>" (empty when the server gave no answer).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace OstrelIot::ProjectStreamer::Testing {

inline std::string httpExchange(std::uint16_t port, std::string const& method, std::string const& target,
                                std::string const& body = {}) {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        auto const request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t count; (count = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) answer.append(buffer, count);
        }
    }
    ::close(fd);
    auto const headerEnd = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || headerEnd == std::string::npos) return {};
    return answer.substr(9, 3) + " " + answer.substr(headerEnd + 4);
}

}  // namespace OstrelIot::ProjectStreamer::Testing
