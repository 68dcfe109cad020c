#pragma once

// What tests of the running ostrel-iot program need to drive it from
// outside: an installation with the example project, the program itself
// with its output in a file, a raw HTTP client on sockets (the hostile
// clients send what no well-behaved client library would: huge headers,
// bodies that never finish, thousands of idle connections), and an operator
// screen's session and websocket.
// A test that includes it is declared with ostrel_test(... PROGRAM).

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/ExampleModbusDevice.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/ExampleProject.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd waiting{fd, POLLOUT, 0};
        ::poll(&waiting, 1, static_cast<int>(left.count()));
    }
    return true;
}

struct HttpAnswer {
    int status = 0;
    std::string head;  // status line and header fields
    std::string body;
};

// Collects the bytes of one HTTP answer as they arrive.
class AnswerReader {
public:
    enum class State { Reading, Complete, Ended };

    // Takes what the socket holds without waiting.
    State readAvailable(int fd) {
        char buffer[16384];
        for (;;) {
            auto const received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (received > 0) {
                data.append(buffer, static_cast<std::size_t>(received));
                // An answer never needs more; a server that sends without
                // end is a fault of its own, not a reason to fill memory.
                if (data.size() > 64 * 1024 * 1024) return state = State::Ended;
                continue;
            }
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (received < 0 && errno == EINTR) continue;
            ended = true;  // end of stream or reset
            break;
        }
        return state = evaluate();
    }
    State current() const { return state; }
    bool connectionEnded() const { return ended; }
    std::optional<HttpAnswer> answer() const {
        auto const split = data.find("\r\n\r\n");
        if (split == std::string::npos || data.size() < 12 || !data.starts_with("HTTP/1.")) return std::nullopt;
        HttpAnswer answer;
        answer.head = data.substr(0, split);
        answer.body = data.substr(split + 4, bodyLength ? *bodyLength : std::string::npos);
        answer.status = std::atoi(data.substr(9, 3).c_str());
        return answer;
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
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd waiting{fd, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(left.count())) > 0;
}

// The text of one HTTP/1.1 request that asks the server to close after it.
inline std::string httpRequest(std::string const& method, std::string const& target, std::string const& body = {},
                               std::string const& extraHeaders = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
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
    RunningProgram(std::vector<std::string> const& arguments, fs::path const& home, fs::path output)
        : output(std::move(output)), process(command(arguments, home, this->output)) {}

    pid_t pid() const { return process.pid(); }
    bool alive() { return process.running(); }

    std::string log() const {
        std::ifstream file(output, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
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
    // The text after the first occurrence of prefix, up to the end of its line.
    std::optional<std::string> valueAfter(std::string const& prefix) const {
        auto const text = log();
        auto const at = text.find(prefix);
        if (at == std::string::npos) return std::nullopt;
        auto const begin = at + prefix.size();
        return text.substr(begin, text.find('\n', begin) - begin);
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

    // Resident memory in KiB (VmRSS), or -1 when the process is gone.
    long residentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
        }
        return -1;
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
    // The program runs below a shell that only redirects its output and
    // then replaces itself with it, so the child's pid is the program's.
    static std::vector<std::string> command(std::vector<std::string> const& arguments, fs::path const& home,
                                            fs::path const& output) {
        std::vector<std::string> all{"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", output.string(),
                                     "env",     "HOME=" + home.string(), OSTREL_IOT_PROGRAM};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }

    fs::path output;
    ChildProcess process;
};

// The listening ports of the program that are neither the system-state
// server's (given) nor the project streamer's (which say theirs in the log):
// with the servers on ports the system chooses, this is how a test finds the
// operator server's port.
inline std::set<std::uint16_t> portsBesideSystemStateAndStreamer(RunningProgram const& program,
                                                                std::uint16_t systemStatePort) {
    auto ports = program.listeningPorts();
    ports.erase(systemStatePort);
    for (auto const* server :
         {"project-streamer: Started stream server on port ", "project-streamer: Started status server on port "}) {
        if (auto const own = program.valueAfter(server)) ports.erase(static_cast<std::uint16_t>(std::stoul(*own)));
    }
    return ports;
}

// The folders of an installation with a copy of the example project; both
// web servers on ports the system chooses (a port picked as free before the
// start can be taken meanwhile by a client socket of a test running beside,
// and floods of connections take thousands), and the example's Modbus TCP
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
    // The operator server's configuration file: its port and the settings given.
    void writeOperatorConfiguration(nlohmann::json settings) const {
        if (!settings.contains("httpPort")) settings["httpPort"] = 0;
        writeTextFile(userData / "configuration" / "tessal-webserver-configuration.json", settings.dump());
    }
    std::unique_ptr<RunningProgram> start(std::string const& name = "program") const {
        return std::make_unique<RunningProgram>(
            std::vector<std::string>{"-u", userData.string(), "-p", projects.string(), "-d", databases.string()}, home,
            root / (name + ".log"));
    }
};

// An operator screen's session on the running program's operator server:
// found among the program's ports, opened with "/OpenSession", and posting
// JSON to the session's routes.
class OperatorSession {
public:
    // Waits until the operator server runs; no session when it does not, or
    // when another web server beside it makes its port unclear.
    explicit OperatorSession(RunningProgram& program) {
        if (!program.waitForLog("system: Started service tessal-webserver")) return;
        auto const systemState = program.valueAfter("system: Started http server on port ");
        if (!systemState) return;
        auto const ports =
            portsBesideSystemStateAndStreamer(program, static_cast<std::uint16_t>(std::stoul(*systemState)));
        if (ports.size() != 1) return;
        port = *ports.begin();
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
        auto const opened = roundTrip(port, httpRequest("POST", "/OpenSession", "{}", "Content-Type: application/json\r\n"));
        if (!opened || opened->status != 200) return;
        auto const answer = nlohmann::json::parse(opened->body, nullptr, false);
        if (!answer.is_object() || !answer["d"].is_string()) return;
        auto const data = nlohmann::json::parse(answer["d"].get<std::string>(), nullptr, false);
        if (data.is_object() && data["sessionId"].is_number_unsigned()) id = data["sessionId"].get<std::uint64_t>();
    }
};

// An operator screen's websocket (node and the ws package in testing/),
// remembering the last push of every tag element: its value and its state
// ("Error"), by element id ("2_1_0").
class OperatorScreen {
public:
    using Elements = std::map<std::string, nlohmann::json>;

    explicit OperatorScreen(OperatorSession const& session) : OperatorScreen(session.port, session.id.value_or(0)) {}
    OperatorScreen(std::uint16_t port, std::uint64_t session)
        : process({"node", OSTREL_SOURCE_DIR "/testing/tessal-webserver/operator-websocket.js",
                   "ws://127.0.0.1:" + std::to_string(port) + "/?sessionId=" + std::to_string(session),
                   "--keep-alive-ms=250", "--timeout-ms=120000"}) {}

    // Takes in pushes until the condition holds on what was pushed.
    template <class Condition>
    bool shows(Condition condition, std::chrono::milliseconds limit = 20s) {
        auto const until = std::chrono::steady_clock::now() + limit;
        while (!condition(elements)) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            auto const line = process.waitForLine("{", left);
            if (!line) return false;
            auto const event = nlohmann::json::parse(*line, nullptr, false);
            if (!event.is_object() || event["event"] != "message") continue;
            auto const data = nlohmann::json::parse(event["data"].get<std::string>(), nullptr, false);
            if (!data.is_object() || data["type"] != "tagUpdate") continue;
            for (auto const& value : data["options"]["tagValues"]) elements[value["UniqueId"]] = value;
        }
        return true;
    }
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
    ChildProcess process;
    Elements elements;
};

}  // namespace OstrelIot::Testing::Program
