#include "WebTestSupport.hpp"

#include "ostrel/web/StaticFile.hpp"

#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/web/Server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using OstrelIot::Testing::TempDirectory;
using OstrelIot::Testing::writeTextFile;
using OstrelIot::Web::answerFile;
using OstrelIot::Web::Response;

namespace {

std::string contentType(Response const& response) {
    auto const* type = response.headers.find("Content-Type");
    return type ? *type : "";
}

// What the answer's file holds, read through its descriptor.
std::string fileContent(Response& response) {
    if (!response.file) return {};
    int const fd = response.file->release();
    std::string content;
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, count);
    ::close(fd);
    return content;
}

}  // namespace

TEST(StaticFile, AnswersAFileWithTheTypeOfItsExtension) {
    TempDirectory root;
    writeTextFile(root / "app.js", "let a = 1;");
    writeTextFile(root / "empty.css", "");
    writeTextFile(root / "LOGO.PNG", "png");
    struct Case {
        char const* name;
        std::string body;
        std::string type;
    };
    Case const cases[] = {
        {"app.js", "let a = 1;", "application/javascript"},
        {"empty.css", "", "text/css"},  // empty is not unreadable
        {"LOGO.PNG", "png", ""},        // extensions compare with their letter case
    };
    for (auto const& c : cases) {
        Response response;
        answerFile(root / c.name, response);
        EXPECT_EQ(response.status, 200u) << c.name;
        ASSERT_TRUE(response.file) << c.name;
        EXPECT_EQ(response.file->size(), c.body.size()) << c.name;
        EXPECT_EQ(fileContent(response), c.body) << c.name;
        EXPECT_EQ(contentType(response), c.type) << c.name;
    }
}

// None of these may go out as an empty success, and none may hold the
// event loop: a FIFO without writer blocks a plain open() for ever.
TEST(StaticFile, AnswersNotFoundForWhatCannotBeRead) {
    TempDirectory root;
    std::filesystem::create_directory(root / "folder.js");
    ASSERT_EQ(::mkfifo((root / "feed.js").c_str(), 0644), 0);
    writeTextFile(root / "locked.js", "secret");
    std::filesystem::permissions(root / "locked.js", std::filesystem::perms::none);
    std::vector<std::string> names{"missing.js", "folder.js", "feed.js"};
    // Root reads any file whatever its mode.
    if (::geteuid() != 0) names.emplace_back("locked.js");
    for (auto const& name : names) {
        Response response;
        answerFile(root / name, response);
        EXPECT_EQ(response.status, 404u) << name;
        EXPECT_TRUE(response.body.empty()) << name;
        EXPECT_FALSE(response.file) << name;
        EXPECT_TRUE(response.headers.empty()) << name;
    }
}

namespace {

// A byte of the large file: its place, so that a piece out of order or
// missing shows.
char patternByte(std::uint64_t offset) { return static_cast<char>((offset * 7 + offset / 4093) & 0xFF); }

}  // namespace

// A picture of a project may be hundreds of MB. Served to a client that
// reads it slowly, it comes whole and in order, while the server holds of it
// no more than a small buffer: neither its answer budget nor the process's
// memory grows by the file.
TEST(StaticFile, ALargeFileIsServedWholeInPiecesWithoutHoldingIt) {
    using namespace OstrelIot::Web;
    using namespace OstrelIot::Web::Testing;
    namespace asio = boost::asio;
    constexpr std::uint64_t fileSize = 96ull * 1024 * 1024;
    constexpr std::size_t readFirst = 1024 * 1024;
    // What the server may hold of it while the client has read only the start.
    constexpr std::size_t heldBound = 64 * 1024;
    constexpr double memoryBoundMegabytes = 24;
    TempDirectory root;
    {
        std::ofstream out(root / "plant.png", std::ios::binary);
        std::string piece(1024 * 1024, '\0');
        for (std::uint64_t offset = 0; offset < fileSize; offset += piece.size()) {
            for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = patternByte(offset + i);
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
    }
    EventLoop loop;
    HttpServer server(loop.context(), ServerSettings{.logName = "web-test"});
    server.routes().add("^/plant.png$", "GET",
                        [&](Request const&, Response& response) { answerFile(root / "plant.png", response); });
    auto const port = server.start(0, "127.0.0.1");
    double const memoryBefore = OstrelIot::Testing::statusMegabytes("VmRSS:");

    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.open(asio::ip::tcp::v4());
    // A small window, so that the server cannot hand the file to the kernel
    // at once: what it has not written stays with it.
    socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(std::string("GET /plant.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::string received;
    auto const headEnd = asio::read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n");
    EXPECT_EQ(received.substr(0, headEnd),
              "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(fileSize) + "\r\n\r\n");
    received.erase(0, headEnd);

    std::uint64_t offset = 0;
    std::string mismatch;
    auto const check = [&] {
        for (std::size_t i = 0; i < received.size() && mismatch.empty(); ++i) {
            if (received[i] != patternByte(offset + i)) mismatch = "byte " + std::to_string(offset + i);
        }
        offset += received.size();
        received.clear();
    };
    check();
    while (offset < readFirst) {
        received.resize(std::min<std::uint64_t>(64 * 1024, readFirst - offset));
        received.resize(asio::read(socket, asio::buffer(received)));
        check();
    }
    EXPECT_LE(server.answerWaitingBytes(), heldBound);
    EXPECT_LE(OstrelIot::Testing::statusMegabytes("VmRSS:") - memoryBefore, memoryBoundMegabytes);

    boost::system::error_code ec;
    while (offset < fileSize && !ec) {
        received.resize(std::min<std::uint64_t>(1024 * 1024, fileSize - offset));
        received.resize(asio::read(socket, asio::buffer(received), ec));
        check();
    }
    EXPECT_EQ(offset, fileSize) << ec.message();
    EXPECT_EQ(mismatch, "");
    EXPECT_TRUE(eventually([&] { return server.answerWaitingBytes() == 0; })) << server.answerWaitingBytes();
}

// What a file answer's body keeps (FileBody::keep: the room an exported
// file takes on a disk) is held while a client that does not read holds
// the answer, and let go once the answer is written, or its connection
// closes unread.
TEST(StaticFile, AFileAnswerKeepsWhatItsBodyKeepsUntilItsWriteEnds) {
    using namespace OstrelIot::Web;
    using namespace OstrelIot::Web::Testing;
    namespace asio = boost::asio;
    constexpr std::size_t fileSize = 16 * 1024 * 1024;
    TempDirectory root;
    writeTextFile(root / "export.csv", std::string(fileSize, 'e'));
    EventLoop loop;
    HttpServer server(loop.context(), ServerSettings{.logName = "web-test"});
    std::mutex mutex;
    std::vector<std::weak_ptr<void const>> kept;
    server.routes().add("^/export.csv$", "GET", [&](Request const&, Response& response) {
        answerFile(root / "export.csv", response);
        auto const keep = std::make_shared<int>(0);
        response.file->keep = keep;
        std::lock_guard const lock(mutex);
        kept.push_back(keep);
    });
    auto const port = server.start(0, "127.0.0.1");
    auto const expired = [&](std::size_t which) {
        std::lock_guard const lock(mutex);
        return kept.size() > which && kept[which].expired();
    };

    asio::io_context client;
    // (whether the client reads the answer or closes its connection unread)
    for (bool const reads : {true, false}) {
        SCOPED_TRACE(reads ? "read" : "closed unread");
        asio::ip::tcp::socket socket(client);
        socket.open(asio::ip::tcp::v4());
        socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(socket, asio::buffer(std::string("GET /export.csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
        std::string received;
        auto const headEnd = asio::read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n");
        EXPECT_EQ(received.substr(0, headEnd),
                  "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fileSize) + "\r\n\r\n");
        std::size_t const which = reads ? 0 : 1;
        {
            std::lock_guard const lock(mutex);
            ASSERT_EQ(kept.size(), which + 1);
            EXPECT_FALSE(kept[which].expired()) << "let go before the answer was written";
        }
        if (reads) {
            auto const rest = headEnd + fileSize - received.size();
            received.resize(received.size() + rest);
            asio::read(socket, asio::buffer(received.data() + received.size() - rest, rest));
            EXPECT_EQ(received.substr(headEnd), std::string(fileSize, 'e'));
        } else {
            socket.close();
        }
        EXPECT_TRUE(eventually([&] { return expired(which); })) << "kept after the answer";
    }
}
