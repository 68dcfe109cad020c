// A project upload on loopback: 1,000 files of 200 KB (200 MB) streamed by a
// client in this process to the upload server, which writes them to the
// transfer folder and installs the project. Prints the upload's speed (first
// byte to installed project) and the time from the last byte sent to the
// request to switch projects.
#include "StreamServer.hpp"

#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::ProjectStreamer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t FILE_COUNT = 1000;
constexpr std::size_t FILE_SIZE = 200 * 1000;

// Builds the 270 bytes sent ahead of each file: the name from byte 0, padded with zeros, the size
// in bytes 260 to 267 with the lowest byte first, and the last-file flag in byte 268. A size of
// 200,000 (0x30D40) becomes 0x40, 0x0D, 0x03 and five zeros. A name has to fit in the first 260
// bytes, or the size would overwrite its end.
std::vector<char> header(std::string const& name, std::uint64_t size, bool last) {
    std::vector<char> bytes(270, 0);
    std::copy(name.begin(), name.end(), bytes.begin());
    for (int i = 0; i < 8; ++i) bytes[260 + i] = static_cast<char>(size >> (8 * i));
    bytes[268] = last ? 1 : 0;
    return bytes;
}

bool sendAll(int fd, char const* data, std::size_t size) {
    while (size > 0) {
        // send may take only part of the data, so the loop moves on by what was taken.
        // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a
        // SIGPIPE that would end the process.
        auto const sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

int main() {
    Testing::TempHome home;
    auto loop = std::make_shared<ServiceAsioHandler>(ServiceName{"project-streamer"});
    std::promise<Clock::time_point> switched;
    auto server = loop->callInContextReturn<std::shared_ptr<StreamServer>>([&] {
        auto created = std::make_shared<StreamServer>(
            loop, StreamServerPort{0}, std::make_shared<FileHandling>(), std::make_shared<DirectoryHandling>(),
            std::make_unique<DirectoryHelper>(), boost::asio::ip::address_v4::loopback());
        // The callback is set before the client connects, so the switch request cannot be missed.
        // A promise takes one value, which allows one project per run.
        created->setOnNewProject([&](std::string const&) { switched.set_value(Clock::now()); });
        return created;
    });

    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without Nagle's delay, a short header does not wait for earlier data to be acknowledged.
    int const one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server->port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("connect");
        return 1;
    }
    std::string const config = "var config = {\n    projectName: 'Bench',\n};\n";
    std::vector<char> const content(FILE_SIZE, 'x');
    std::uint64_t total = 0;
    auto const start = Clock::now();
    auto first = header("RorEdur/config.js", config.size(), false);
    first.insert(first.end(), config.begin(), config.end());
    bool ok = sendAll(fd, first.data(), first.size());
    total += config.size();
    // The first failed send ends the loop. Only the header of file999.bin carries the last-file
    // flag.
    for (std::size_t i = 0; ok && i < FILE_COUNT; ++i) {
        auto const head = header(fmt::format("RorEdur/data/file{}.bin", i), FILE_SIZE, i + 1 == FILE_COUNT);
        ok = sendAll(fd, head.data(), head.size()) && sendAll(fd, content.data(), content.size());
        total += FILE_SIZE;
    }
    // This is when the socket took the last byte; the server may still have buffered data to read,
    // and that time counts towards the switch figure.
    auto const lastByte = Clock::now();
    if (!ok) {
        std::fprintf(stderr, "the upload server closed the connection\n");
        return 1;
    }
    auto future = switched.get_future();
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        std::fprintf(stderr, "the project was not installed\n");
        return 1;
    }
    auto const done = future.get();
    ::close(fd);
    loop->stop();
    server.reset();

    auto const seconds = std::chrono::duration<double>(done - start).count();
    // The total counts file contents only, not the 270 bytes of header per file.
    std::printf("upload: %.1f MB/s\n", static_cast<double>(total) / 1e6 / seconds);
    std::printf("last byte to switch request: %.1f ms\n",
                std::chrono::duration<double, std::milli>(done - lastByte).count());
    return 0;
}
