#pragma once

// What tests of the running ostrel-iot program need to drive it from
// outside: an installation with the example project, the program itself
// with its output in a file and the ports its servers bound, raw HTTP on
// sockets (the hostile clients send what no well-behaved client would: huge
// headers, bodies that never finish, thousands of idle connections; the
// well-behaved client is HttpClient.hpp's), and an operator screen's session
// and websocket.
// Every server of the program binds a port the system chooses and the test
// reads it from the program's log: a port picked as free before the start
// could be taken meanwhile by a test running beside, and the floods of
// connections some tests send take thousands of ports.
// A test that includes it is declared with ostrel_test(... PROGRAM).

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/ExampleModbusDevice.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/ExampleProject.hpp"
#include "ostrel/testing/HttpClient.hpp"
#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/OperatorWebsocket.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OstrelIot::Testing::Program {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One socket descriptor, closed with the object.
class Socket {
public:
    Socket() = default;
    explicit Socket(int descriptor) : fd(descriptor) {}
    Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~Socket() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }

private:
    int fd = -1;
};

// Binds [::]:port for both IPv4 and IPv6, as the program's servers do; port 0
// lets the system choose. The bound port, or 0 when the bind failed.
inline std::uint16_t bindDualStack(std::uint16_t port) {
    Socket socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return 0;
    int const no = 0;
    ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin6_port);
}

inline bool portIsFree(std::uint16_t port) { return bindDualStack(port) == port; }

// Starts a connection to 127.0.0.1:port from the given loopback address
// without waiting for it to complete.
inline Socket startConnect(std::uint16_t port, char const* sourceAddress = "127.0.0.1") {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return socket;
    // Binding before the connect reserves the local port for this socket
    // alone; only a client that must come from elsewhere pays that.
    if (std::string_view(sourceAddress) != "127.0.0.1") {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceAddress, &source.sin_addr);
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return Socket();
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) {
        return Socket();
    }
    return socket;
}

// Writes all of text before the deadline; false when the connection fails
// or the peer stops reading.
inline bool sendAll(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline) {
    while (!text.empty()) {
        auto const sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            text.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd waiting{fd, POLLOUT, 0};
        ::poll(&waiting, 1, static_cast<int>(left.count()));
    }
    return true;
}

// Opens the operator websocket of a session and never reads from it, as a
// screen that stopped reading: what the server sends it waits on the
// server's side. An invalid socket when the upgrade could not be sent.
inline Socket openUnreadWebsocket(std::uint16_t port, std::uint64_t session) {
    auto socket = startConnect(port);
    if (!socket || !sendAll(socket.get(),
                            "GET /?sessionId=" + std::to_string(session) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                            std::chrono::steady_clock::now() + 10s)) {
        return Socket();
    }
    return socket;
}

using OstrelIot::Testing::HttpAnswer;

// Collects the bytes of one HTTP answer as they arrive.
class AnswerReader {
public:
    enum class State { Reading, Complete, Ended };

    // Reads a socket without waiting, as readFrom takes it.
    static auto receiverOf(int fd) {
        return [fd](char* buffer, std::size_t size) -> long {
            for (;;) {
                auto const received = ::recv(fd, buffer, size, MSG_DONTWAIT);
                if (received >= 0) return received;
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;  // a reset ends the stream
            }
        };
    }

    // Takes what the socket holds without waiting.
    State readAvailable(int fd) { return readFrom(receiverOf(fd)); }
    // The same, but stops once the answer's head is in (taking at most one
    // read of the body with it): a client that reads the head of an answer
    // and then nothing, however fast the server sends the rest. Reading
    // until nothing is left would take a whole answer that a fast server
    // writes as quickly as it is read.
    State readHead(int fd) { return readFrom(receiverOf(fd), UntilHead{true}); }
    // Takes what `receive(buffer, size)` gives without waiting: the number
    // of bytes, 0 at the end of the stream, less than 0 when nothing is
    // there yet (a TLS connection reads through its own receive).
    struct UntilHead {
        bool only = false;
    };
    template <class Receive>
    State readFrom(Receive&& receive, UntilHead untilHead = {}) {
        char buffer[16384];
        for (;;) {
            if (untilHead.only && data.find("\r\n\r\n") != std::string::npos) break;
            auto const received = receive(buffer, sizeof buffer);
            if (received > 0) {
                data.append(buffer, static_cast<std::size_t>(received));
                // An answer never needs more; a server that sends without
                // end is a fault of its own, not a reason to fill memory.
                if (data.size() > 64 * 1024 * 1024) return state = State::Ended;
                continue;
            }
            if (received < 0) break;
            ended = true;
            break;
        }
        return state = evaluate();
    }
    State current() const { return state; }
    bool connectionEnded() const { return ended; }
    std::optional<HttpAnswer> answer() const {
        auto const split = data.find("\r\n\r\n");
        if (split == std::string::npos || data.size() < 12 || !data.starts_with("HTTP/1.")) return std::nullopt;
        return httpAnswer(data.substr(0, split), data.substr(split + 4, bodyLength ? *bodyLength : std::string::npos));
    }
    // The status line arrived, whether or not the rest did.
    bool statusArrived() const { return data.find("\r\n") != std::string::npos && data.starts_with("HTTP/1."); }

private:
    State evaluate() {
        auto const split = data.find("\r\n\r\n");
        if (split == std::string::npos) return ended ? State::Ended : State::Reading;
        // An informational answer (a websocket's 101) has no body to wait for.
        if (data.starts_with("HTTP/1.1 1")) return State::Complete;
        if (!bodyLength) bodyLength = contentLength(data.substr(0, split));
        auto const received = data.size() - split - 4;
        if (bodyLength && received >= *bodyLength) return State::Complete;
        if (ended) return bodyLength ? State::Ended : State::Complete;  // a body closed by the end of the stream
        return State::Reading;
    }
    static std::optional<std::size_t> contentLength(std::string head) {
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto const at = head.find("\r\ncontent-length:");
        if (at == std::string::npos) return std::nullopt;
        return static_cast<std::size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
    }

    std::string data;
    std::optional<std::size_t> bodyLength;
    bool ended = false;
    State state = State::Reading;
};

// Waits until the socket is readable, or the deadline passes.
inline bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd waiting{fd, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(left.count())) > 0;
}

// The text of one HTTP/1.1 request that asks the server to close after it.
// A request other than GET is declared JSON, as a tool sends it, unless the
// extra header fields give a type of their own.
inline std::string httpRequest(std::string const& method, std::string const& target, std::string const& body = {},
                               std::string const& extraHeaders = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
    std::string lowerHeaders = extraHeaders;
    std::transform(lowerHeaders.begin(), lowerHeaders.end(), lowerHeaders.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (method != "GET" && lowerHeaders.find("content-type:") == std::string::npos) {
        text += "Content-Type: application/json\r\n";
    }
    if (method != "GET" || !body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// Sends one request on a fresh connection from the given loopback address
// and reads its answer; nothing when no complete answer came in time.
inline std::optional<HttpAnswer> roundTrip(std::uint16_t port, std::string const& request,
                                           std::chrono::milliseconds timeout = 10s,
                                           char const* sourceAddress = "127.0.0.1") {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    auto const socket = startConnect(port, sourceAddress);
    if (!socket || !sendAll(socket.get(), request, deadline)) return std::nullopt;
    AnswerReader reader;
    while (reader.readAvailable(socket.get()) == AnswerReader::State::Reading) {
        if (!waitReadable(socket.get(), deadline)) return std::nullopt;
    }
    if (reader.current() != AnswerReader::State::Complete) return std::nullopt;
    return reader.answer();
}

inline std::string describe(std::optional<HttpAnswer> const& answer) {
    if (!answer) return "no answer";
    return "status " + std::to_string(answer->status) + ", body \"" + answer->body.substr(0, 200) + "\"";
}

// The ostrel-iot program started on an installation; its standard output
// and error go to a file, so that the flood of log lines an attack causes
// can never block it on a full pipe.
class RunningProgram {
public:
    // `environment` holds further variables as "NAME=value" (a step to be
    // killed at: "OSTREL_KILL_AT=<step>").
    RunningProgram(std::vector<std::string> const& arguments, fs::path const& home, fs::path output,
                   std::vector<std::string> const& environment = {})
        : output(emptied(std::move(output))), process(command(arguments, home, this->output, environment)) {}

    pid_t pid() const { return process.pid(); }
    bool alive() { return process.running(); }
    void signal(int number) { process.signal(number); }
    // Waits for the end; the exit code (128 + the signal when one ended it),
    // or nothing when the program still runs after the timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 30s) {
        auto const status = process.wait(timeout);
        if (!status) return std::nullopt;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }
    // Stops the program as a service manager does; how it ended.
    std::optional<int> stop(std::chrono::milliseconds timeout = 30s) {
        signal(SIGTERM);
        return waitForExit(timeout);
    }

    std::string log() const {
        std::ifstream file(output, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream stream(log());
        for (std::string line; std::getline(stream, line);) result.push_back(line);
        return result;
    }
    // The time between the first line holding part and the last line, by
    // the time stamps the program wrote on them ("[2026-12-18 04:31:08.960]"):
    // the program's own work, without the time a signal's delivery, the
    // process's exit or a caller's waiting adds. None without such a line.
    std::optional<std::chrono::milliseconds> loggedSpanFrom(std::string_view part) const {
        auto const stamp = [](std::string const& line) -> std::optional<std::chrono::milliseconds> {
            std::tm fields{};
            int millisecond = 0;
            if (std::sscanf(line.c_str(), "[%4d-%2d-%2d %2d:%2d:%2d.%3d]", &fields.tm_year, &fields.tm_mon,
                            &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &millisecond) != 7) {
                return std::nullopt;
            }
            fields.tm_year -= 1900;
            fields.tm_mon -= 1;
            return std::chrono::seconds(::timegm(&fields)) + std::chrono::milliseconds(millisecond);
        };
        std::optional<std::chrono::milliseconds> first, last;
        for (auto const& line : lines()) {
            auto const at = stamp(line);
            if (!at) continue;
            if (!first && line.find(part) != std::string::npos) first = at;
            if (first) last = at;
        }
        if (!first) return std::nullopt;
        return *last - *first;
    }
    // The last lines of the output, for failure messages.
    std::string logTail(std::size_t lines = 12) const {
        auto const text = log();
        std::size_t at = text.size();
        for (std::size_t found = 0; at > 0 && found <= lines; --at) {
            if (text[at - 1] == '\n') ++found;
        }
        return text.substr(at);
    }
    // Waits for a line holding part; gives up early when the program ends.
    bool waitForLog(std::string const& part, std::chrono::milliseconds timeout = 30s) {
        bool found = false;
        eventually(
            [&] {
                found = log().find(part) != std::string::npos;
                return found || !alive();
            },
            timeout);
        return found || log().find(part) != std::string::npos;
    }
    // Waits for a line holding part after the line the last call found, as
    // one reads a stream: a second "Will reconfigure" is told from the first.
    bool waitForNext(std::string const& part, std::chrono::milliseconds timeout = 30s) {
        std::size_t end = std::string::npos;
        eventually(
            [&] {
                auto const text = log();
                auto const at = text.find(part, consumed);
                if (at != std::string::npos) end = std::min(text.size(), text.find('\n', at));
                return end != std::string::npos || !alive();
            },
            timeout);
        if (end == std::string::npos) {
            auto const text = log();
            auto const at = text.find(part, consumed);
            if (at == std::string::npos) return false;
            end = std::min(text.size(), text.find('\n', at));
        }
        consumed = end;
        return true;
    }
    // The text after the first occurrence of prefix, up to the end of its
    // line; nothing until the whole line has arrived.
    std::optional<std::string> valueAfter(std::string const& prefix) const {
        auto const text = log();
        auto const at = text.find(prefix);
        if (at == std::string::npos) return std::nullopt;
        auto const begin = at + prefix.size();
        auto const end = text.find('\n', begin);
        if (end == std::string::npos) return std::nullopt;
        return text.substr(begin, end - begin);
    }
    // The port a server reported after prefix ("tessal-webserver: Started
    // http server on port "), once it has; the last report counts, as a
    // restarted service binds a port anew.
    std::optional<std::uint16_t> reportedPort(std::string const& prefix, std::chrono::milliseconds timeout = 30s) {
        // The program's output reaches the file in blocks, not lines: only a
        // whole line holds the whole number.
        std::optional<std::string> line;
        eventually(
            [&] {
                auto const text = log();
                auto const at = text.rfind(prefix);
                auto const end = at == std::string::npos ? at : text.find('\n', at);
                if (end != std::string::npos) line = text.substr(at + prefix.size(), end - at - prefix.size());
                return line || !alive();
            },
            timeout);
        if (!line) return std::nullopt;
        auto const port = std::strtoul(line->c_str(), nullptr, 10);
        if (port == 0 || port > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(port);
    }
    // The operator server's HTTP port, once the service has started.
    std::optional<std::uint16_t> operatorPort(std::chrono::milliseconds timeout = 30s) {
        if (!waitForLog("system: Started service tessal-webserver", timeout)) return std::nullopt;
        return reportedPort("tessal-webserver: Started http server on port ", timeout);
    }
    // How the program ended, or that it still runs.
    std::string exitDescription() {
        if (alive()) return "still running";
        auto const status = process.wait(0ms);
        if (!status) return "ended";
        if (WIFSIGNALED(*status)) {
            return "killed by signal " + std::to_string(WTERMSIG(*status)) + ", " + ::strsignal(WTERMSIG(*status));
        }
        return "exited with code " + std::to_string(WEXITSTATUS(*status));
    }

    // The names of the program's threads (at most 15 characters each).
    std::set<std::string> threadNames() const {
        std::set<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid()) + "/task", error), end; !error && it != end;
             it.increment(error)) {
            std::ifstream comm(it->path() / "comm");
            std::string name;
            std::getline(comm, name);
            names.insert(name);
        }
        return names;
    }
    // Resident memory in KiB (VmRSS), or -1 when the process is gone.
    long residentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
        }
        return -1;
    }
    // The most resident memory (KiB) from now on: read at the test's own
    // steps, or every `every` until stopped.
    auto residentPeak() const {
        return MemoryPeak([this] { return residentKiB(); });
    }
    auto residentSampler(std::chrono::microseconds every) const {
        return PeakSampler(every, [this] { return residentKiB(); });
    }
    std::size_t openDescriptors() const {
        std::error_code error;
        std::size_t count = 0;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid()) + "/fd", error), end; !error && it != end;
             it.increment(error)) {
            ++count;
        }
        return count;
    }
    // The TCP ports this process listens on: its socket descriptors matched
    // with the kernel's tables of listening sockets.
    std::set<std::uint16_t> listeningPorts() const {
        std::set<std::string> inodes;
        std::error_code error;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid()) + "/fd", error), end; !error && it != end;
             it.increment(error)) {
            std::error_code readError;
            auto const target = fs::read_symlink(it->path(), readError).string();
            if (!readError && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
        }
        std::set<std::uint16_t> ports;
        for (auto const* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream file(table);
            std::string line;
            std::getline(file, line);  // column titles
            while (std::getline(file, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
                fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
                if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: listening
                ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
            }
        }
        return ports;
    }

private:
    // A restart writes to the file of the run before: emptied here, before
    // the child starts, no line of that run can be taken for one of this.
    static fs::path emptied(fs::path file) {
        std::ofstream(file, std::ios::trunc);
        return file;
    }
    // The program runs below a shell that only redirects its output and
    // then replaces itself with it, so the child's pid is the program's.
    static std::vector<std::string> command(std::vector<std::string> const& arguments, fs::path const& home,
                                            fs::path const& output, std::vector<std::string> const& environment) {
        std::vector<std::string> all{"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", output.string(), "env",
                                     "HOME=" + home.string()};
        all.insert(all.end(), environment.begin(), environment.end());
        all.push_back(OSTREL_IOT_PROGRAM);
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }

    fs::path output;
    ChildProcess process;
    std::size_t consumed = 0;  // of the log, by waitForNext
};

// The folders of an installation with a copy of the example project; every
// server on a port the system chooses, and the example's Modbus TCP
// device "Plant" on a port where nothing listens, so that the Modbus driver
// keeps reconnecting.
struct Installation {
    TempDirectory root;
    fs::path home = root / "home";
    fs::path userData = root / "u";
    fs::path projects = root / "p";
    fs::path databases = root / "d";
    RefusingPort modbusDevice;

    Installation() {
        fs::create_directories(home);
        fs::copy(exampleProjectFolder().parent_path(), projects, fs::copy_options::recursive);
        writeTextFile(userData / "configuration" / "system-configuration.json", R"({"systemStateHttpPort": "0"})");
        writeTextFile(userData / "configuration" / "project-streamer-configuration.json",
                      R"({"scanRequestPort": 0, "sendPort": 0, "statusPort": 0, "bindAddress": "127.0.0.1"})");
        writeOperatorConfiguration({});
        pointExampleModbusConnectionsAt(projects / "ExamplePlant", modbusDevice.port());
    }
    // The operator server's configuration file: its port and the settings
    // given. A session without a websocket ends after "connectionTimeout";
    // a loaded machine can make a test's steps take longer than the
    // default, so only a test of the time-out itself sets a short one.
    void writeOperatorConfiguration(nlohmann::json settings) const {
        if (!settings.contains("httpPort")) settings["httpPort"] = 0;
        if (!settings.contains("connectionTimeout")) settings["connectionTimeout"] = 600000;
        writeTextFile(userData / "configuration" / "tessal-webserver-configuration.json", settings.dump());
    }
    // The program on the installation, with further command-line arguments;
    // its output in <root>/<name>.log.
    std::unique_ptr<RunningProgram> start(std::vector<std::string> const& extra = {},
                                          std::string const& name = "program",
                                          std::vector<std::string> const& environment = {}) const {
        std::vector<std::string> arguments{"-u", userData.string(), "-p", projects.string(), "-d", databases.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<RunningProgram>(arguments, home, root / (name + ".log"), environment);
    }
    // The program killed (SIGKILL) when it reaches the step of a change of
    // several writes (KillPoint.hpp), for a test that restarts it after.
    std::unique_ptr<RunningProgram> startKilledAt(std::string const& step, std::string const& name = "killed") const {
        return start({}, name, {"OSTREL_KILL_AT=" + step});
    }
};

// A test of the running program: an installation, the program started on it
// and stopped again, and the operator server's HTTP port, which is new at
// every start.
class RunningProgramTest : public ::testing::Test {
protected:
    void TearDown() override { stopProgram(); }

    // Starts the program and waits until its operator server runs.
    void startProgram() {
        program = installation.start();
        auto const found = program->operatorPort();
        ASSERT_TRUE(found) << "the program did not start its operator web server:\n" << program->logTail();
        port = *found;
    }
    // Stops it as a service manager does; it must end normally.
    void stopProgram() {
        if (!program) return;
        EXPECT_EQ(program->stop(), 0) << program->logTail();
        program.reset();
    }
    std::string operatorUrl(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    Installation installation;
    std::unique_ptr<RunningProgram> program;
    std::uint16_t port = 0;  // of the operator server
};

// An operator screen's session on the running program's operator server:
// opened with "/OpenSession", and posting JSON to the session's routes.
class OperatorSession {
public:
    // Waits until the operator server runs; no session when it does not.
    explicit OperatorSession(RunningProgram& program) {
        auto const found = program.operatorPort();
        if (!found) return;
        port = *found;
        open();
    }
    // On the operator server's known port.
    explicit OperatorSession(std::uint16_t port) : port(port) { open(); }

    explicit operator bool() const { return id.has_value(); }

    // POSTs body to the route with "?sessionId=".
    std::optional<HttpAnswer> post(std::string const& route, nlohmann::json const& body) const {
        return roundTrip(port, httpRequest("POST", route + "?sessionId=" + std::to_string(id.value_or(0)), body.dump(),
                                           "Content-Type: application/json\r\n"));
    }

    std::uint16_t port = 0;
    std::optional<std::uint64_t> id;

private:
    void open() {
        auto const opened =
            roundTrip(port, httpRequest("POST", "/OpenSession", "{}", "Content-Type: application/json\r\n"));
        if (!opened || opened->status != 200) return;
        auto const answer = nlohmann::json::parse(opened->body, nullptr, false);
        if (!answer.is_object() || !answer["d"].is_string()) return;
        auto const data = nlohmann::json::parse(answer["d"].get<std::string>(), nullptr, false);
        if (data.is_object() && data["sessionId"].is_number_unsigned()) id = data["sessionId"].get<std::uint64_t>();
    }
};

// An operator screen's websocket, remembering the last push of every tag
// element: its value and its state ("Error"), by element id ("2_1_0").
class OperatorScreen {
public:
    using Elements = std::map<std::string, nlohmann::json>;

    explicit OperatorScreen(OperatorSession const& session) : OperatorScreen(session.port, session.id.value_or(0)) {}
    OperatorScreen(std::uint16_t port, std::uint64_t session)
        : socket("ws://127.0.0.1:" + std::to_string(port) + "/?sessionId=" + std::to_string(session)) {}

    // Takes in pushes until the condition holds on what was pushed.
    template <class Condition>
    bool shows(Condition condition, std::chrono::milliseconds limit = 20s) {
        auto const until = std::chrono::steady_clock::now() + limit;
        while (!condition(elements)) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            auto const event = socket.next(left);
            if (event.is_null()) return false;
            if (!event.is_object() || event["event"] != "message") continue;
            auto const data = nlohmann::json::parse(event["data"].get<std::string>(), nullptr, false);
            if (!data.is_object() || data["type"] != "tagUpdate") continue;
            for (auto const& value : data["options"]["tagValues"]) elements[value["UniqueId"]] = value;
        }
        return true;
    }
    // What the pushes so far have shown.
    Elements const& shown() const { return elements; }
    std::string describe() const {
        std::string text;
        for (auto const& [id, value] : elements) text += value.dump() + "\n";
        return text;
    }

    // Whether the element was last pushed with the value in the state (1: good).
    static bool is(Elements const& elements, std::string const& id, nlohmann::json const& value, int state = 1) {
        auto const found = elements.find(id);
        return found != elements.end() && found->second["Error"] == state && found->second["Value"] == value;
    }
    static bool inState(Elements const& elements, std::string const& id, int state) {
        auto const found = elements.find(id);
        return found != elements.end() && found->second["Error"] == state;
    }

private:
    OperatorWebsocket socket;
    Elements elements;
};

// A user's form as the operator front end sends it in "/CreateOrModifyUser":
// a null id makes a new user, a null password keeps the stored one.
inline nlohmann::json userForm(nlohmann::json const& id, std::string const& name, nlohmann::json const& password,
                               std::vector<std::string> const& groups, std::string const& description = {}) {
    auto groupList = nlohmann::json::array();
    for (auto const& group : groups) groupList.push_back({{"id", group}});
    return {{"id", id},
            {"name", name},
            {"fullName", ""},
            {"description", description},
            {"email", ""},
            {"phoneNr", ""},
            {"mobileNr", ""},
            {"notificationType", 0},
            {"password", password},
            {"changePassword", false},
            {"passwordExpires", false},
            {"isDisabled", false},
            {"groups", groupList},
            {"identCode", ""}};
}

// The operator front end's body of "/CreateOrModifyUser": {"userJson": the
// user's form as a JSON text}.
inline nlohmann::json userChangeBody(nlohmann::json const& form) { return {{"userJson", form.dump()}}; }
inline nlohmann::json userChangeBody(nlohmann::json const& id, std::string const& name, nlohmann::json const& password,
                                     std::vector<std::string> const& groups, std::string const& description = {}) {
    return userChangeBody(userForm(id, name, password, groups, description));
}

}  // namespace OstrelIot::Testing::Program
