// The whole program at plant scale: ostrel-iot runs on a copy of the example
// project with 10,000 more Modbus holding registers polled every 100 ms from
// a libmodbus device whose registers change on every read, and 10 operator
// screens (node websocket clients) registered to all of them. Meanwhile a
// tag is written through "/WriteTag" every 150 ms; the device notes when
// each write arrives. Prints the values each screen receives per second,
// the program's CPU and memory (anonymous, resident, peak), and the write
// latency from the request to the device; the figures last, as
// `name: value unit`.
//
//   bench-process-load [seconds=30] [clients=10]
//   (BENCH_PROGRAM_PREFIX="heaptrack -o FILE" profiles the program;
//    BENCH_SCREEN_CPUS=4-7 runs the screens on those processors only, and
//    `taskset -c 0-3 bench-process-load ...` keeps the program and the
//    device on the others, as on a controller whose screens are browsers
//    on other machines)
#include "ostrel/testing/BenchClients.hpp"
#include "ostrel/testing/ModbusTestServer.hpp"
#include "ostrel/testing/ExampleModbusDevice.hpp"
#include "ostrel/testing/ExampleProject.hpp"
#include "ostrel/testing/LoadProject.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;

namespace {

using OstrelIot::Testing::LoadProject::FIRST_INDEX;
using OstrelIot::Testing::LoadProject::REGISTERS;
using OstrelIot::Testing::LoadProject::WRITE_ADDRESS;
using OstrelIot::Testing::LoadProject::WRITE_INDEX;
constexpr auto WARMUP = 8s;
// At least 300 writes in a 60 s run, so that the 99th percentile is a
// measured write and not the worst one.
constexpr auto WRITE_PERIOD = 150ms;
constexpr std::size_t WRITES_FOR_P99 = 300;

// The program, its output in a file.
struct Program {
    pid_t pid = -1;

    Program(fs::path const& home, fs::path const& userData, fs::path const& projects, fs::path const& databases,
            fs::path const& log) {
        pid = ::fork();
        if (pid == 0) {
            // A group of its own: a profiler's wrapper script stays the
            // parent of the program, and both must end at the end.
            ::setpgid(0, 0);
            std::FILE* out = std::freopen(log.c_str(), "w", stdout);
            if (out == nullptr || ::dup2(::fileno(stdout), STDERR_FILENO) < 0) _exit(127);
            ::setenv("HOME", home.c_str(), 1);
            // BENCH_PROGRAM_PREFIX="heaptrack -o /tmp/load" runs the program
            // under a profiler (through the shell, which then replaces itself).
            if (char const* prefix = std::getenv("BENCH_PROGRAM_PREFIX")) {
                auto const line = fmt::format("exec {} '{}' -u '{}' -p '{}' -d '{}'", prefix, OSTREL_IOT_PROGRAM,
                                              userData.string(), projects.string(), databases.string());
                ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            }
            ::execl(OSTREL_IOT_PROGRAM, OSTREL_IOT_PROGRAM, "-u", userData.c_str(), "-p", projects.c_str(), "-d",
                    databases.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Also here: the group must exist before anything may end it.
        if (pid > 0) ::setpgid(pid, pid);
    }
    ~Program() {
        if (pid > 0) {
            ::kill(-pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            // The program itself may still be writing its profile.
            for (int i = 0; i < 600 && ::kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        }
    }
    fs::path proc(char const* entry) const { return fs::path("/proc") / std::to_string(pid) / entry; }
    double statusMegabytes(std::string const& key) const {
        std::ifstream status(proc("status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
        }
        return 0;
    }
    double cpuSeconds() const { return OstrelIot::Testing::statCpuSeconds(proc("stat")); }
};

struct SessionEnded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One keep-alive HTTP connection to the operator server.
class OperatorClient {
public:
    explicit OperatorClient(std::uint16_t port) : stream(io) {
        stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    }
    std::string post(std::string const& target, std::string const& body, std::string const& session = {}) {
        http::request<http::string_body> request{http::verb::post, target, 11};
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::content_type, "application/json");
        if (!session.empty()) request.set("sessionid", session);
        request.body() = body;
        request.prepare_payload();
        http::write(stream, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        if (response.result() == http::status::bad_request && response.body() == "Illegal Session!") {
            throw SessionEnded(target);
        }
        if (response.result() != http::status::ok) {
            throw std::runtime_error(
                fmt::format("{} answered {} \"{}\" to {}", target, response.result_int(), response.body(), body));
        }
        return response.body();
    }

private:
    boost::asio::io_context io;
    boost::beast::tcp_stream stream;
};

// The operator server binds a port the system chooses and says which in
// the program's log: a port picked as free beforehand could be taken
// meanwhile.
std::optional<std::uint16_t> operatorPort(fs::path const& log, Program const& program, std::chrono::seconds limit) {
    std::string const prefix = "tessal-webserver: Started http server on port ";
    for (auto const deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (::waitpid(program.pid, nullptr, WNOHANG) != 0) return std::nullopt;
        auto const text = fs::exists(log) ? readTextFile(log) : std::string();
        if (auto const at = text.find(prefix); at != std::string::npos) {
            return static_cast<std::uint16_t>(std::stoul(text.substr(at + prefix.size())));
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// Whether the program's log shows the line before the limit.
bool logShows(fs::path const& log, Program const& program, std::string const& line, std::chrono::seconds limit) {
    for (auto const deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (::waitpid(program.pid, nullptr, WNOHANG) != 0) return false;
        if (fs::exists(log) && readTextFile(log).find(line) != std::string::npos) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::optional<OperatorClient> connectWhenUp(std::uint16_t port, Program const& program, std::chrono::seconds limit) {
    auto const deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (::waitpid(program.pid, nullptr, WNOHANG) != 0) return std::nullopt;
        try {
            OperatorClient client(port);
            client.post("/OpenSession", "{}");
            return std::optional<OperatorClient>(std::in_place, port);
        } catch (std::exception const&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    return std::nullopt;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int run(int argc, char** argv, fs::path const& root);

int main(int argc, char** argv) {
    OstrelIot::Testing::TempDirectory root;
    try {
        return run(argc, argv, root.path());
    } catch (std::exception const& error) {
        fmt::print("failed: {}; the program's output ends with:\n", error.what());
        auto const log = readTextFile(root / "program.log");
        fmt::print("{}\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0));
        return 1;
    }
}

int run(int argc, char** argv, fs::path const& root) {
    auto const measure = std::chrono::seconds(argc > 1 ? std::stoi(argv[1]) : 30);
    int const clientCount = argc > 2 ? std::stoi(argv[2]) : 10;

    auto device = OstrelIot::Testing::ModbusTestServer::tcp();
    device->changeRegistersOnEveryRead(true);

    auto const home = root / "home";
    auto const userData = root / "u";
    auto const projects = root / "p";
    auto const databases = root / "d";
    fs::create_directories(home);
    fs::copy(OstrelIot::Testing::exampleProjectFolder().parent_path(), projects, fs::copy_options::recursive);
    OstrelIot::Testing::LoadProject::write(projects / "ExamplePlant", device->port());
    writeTextFile(userData / "configuration" / "system-configuration.json", R"({"systemStateHttpPort": "0"})");
    writeTextFile(userData / "configuration" / "tessal-webserver-configuration.json", R"({"httpPort": 0})");
    writeTextFile(userData / "configuration" / "project-streamer-configuration.json",
                  R"({"scanRequestPort": 0, "sendPort": 0, "statusPort": 0, "bindAddress": "127.0.0.1"})");
    writeTextFile(userData / "configuration" / "driver-modbus-configuration.json", R"({"PollInterval": 100})");

    auto const log = root / "program.log";
    Program program(home, userData, projects, databases, log);
    auto const found = operatorPort(log, program, 60s);
    if (!found) {
        fmt::print("the program did not say its operator server's port; its output:\n{}\n", readTextFile(log));
        return 1;
    }
    auto const port = *found;
    auto writer = connectWhenUp(port, program, 60s);
    if (!writer) {
        fmt::print("the program did not answer on port {}; its output:\n{}\n", port, readTextFile(log));
        return 1;
    }
    // Screens that register before the definitions are known see none of
    // their tags: on a loaded machine reading 10,000 definitions takes a
    // while. The Modbus driver starts once every service has them.
    if (!logShows(log, program, "driver-modbus: Got new tag definitions", 180s)) {
        fmt::print("the Modbus driver did not get its definitions; the program's output:\n{}\n", readTextFile(log));
        return 1;
    }
    double const rssBeforeClients = program.statusMegabytes("VmRSS:");

    auto const script = OstrelIot::Testing::sourceDirectory() / "testing" / "tessal-webserver" / "load-client.js";
    // The screens' processors, when given: a list such as "4-7" or "4,6".
    std::string screenPlacement;
    if (char const* cpus = std::getenv("BENCH_SCREEN_CPUS"); cpus != nullptr && *cpus != '\0') {
        std::string_view const list(cpus);
        if (list.find_first_not_of("0123456789,-") != std::string_view::npos) {
            fmt::print("BENCH_SCREEN_CPUS: \"{}\" is not a processor list such as 4-7\n", list);
            return 1;
        }
        screenPlacement = fmt::format("taskset -c {} ", list);
        fmt::print("screens on processors {}\n", list);
    }
    OstrelIot::Testing::BenchClients clients(
        fmt::format("{}node '{}' {} {} {} {} {}", screenPlacement, script.string(), port, FIRST_INDEX, REGISTERS,
                    std::chrono::milliseconds(WARMUP).count(), std::chrono::milliseconds(measure).count()),
        static_cast<std::size_t>(clientCount));
    std::this_thread::sleep_for(WARMUP);
    // The server closes idle connections and ends sessions without a
    // screen: a fresh connection and session for the writes.
    writer.emplace(port);
    // A session without a websocket ends after the server's time-out: the
    // writer opens a new one then, outside the timed part.
    auto openSession = [&] {
        auto const opened =
            nlohmann::json::parse(nlohmann::json::parse(writer->post("/OpenSession", "{}")).at("d").get<std::string>());
        return std::to_string(opened.at("sessionId").get<std::uint64_t>());
    };
    auto session = openSession();
    // Sends the write; the time it was sent.
    auto writeTag = [&](int value) {
        auto const body = nlohmann::json{{"tagId", fmt::format("2_{}_0", WRITE_INDEX)}, {"value", value}}.dump();
        device->clearRequests();
        auto sent = Clock::now();
        try {
            writer->post("/WriteTag", body, session);
        } catch (SessionEnded const&) {
            session = openSession();
            device->clearRequests();
            sent = Clock::now();
            writer->post("/WriteTag", body, session);
        }
        return sent;
    };

    double const cpuStart = program.cpuSeconds();
    auto const measureStart = Clock::now();
    std::vector<double> latencies;
    int lostWrites = 0;
    for (int value = 1; Clock::now() - measureStart < measure - 1s; ++value) {
        auto const cycle = Clock::now();
        auto const sent = writeTag(value);
        // Waits without polling the device, which would take its lock and
        // the program's processors while the program works.
        auto const written = device->waitForRequest(
            [&](OstrelIot::Testing::ModbusTestServer::Request const& request) {
                bool const write = request.function == 0x06 || request.function == 0x10;
                return write && request.address == WRITE_ADDRESS && request.at >= sent;
            },
            2s);
        if (written) {
            latencies.push_back(std::chrono::duration<double, std::milli>(written->at - sent).count());
        } else {
            ++lostWrites;
        }
        std::this_thread::sleep_until(cycle + WRITE_PERIOD);
    }
    double const seconds = std::chrono::duration<double>(Clock::now() - measureStart).count();
    double const cpu = (program.cpuSeconds() - cpuStart) / seconds * 100;
    double const rss = program.statusMegabytes("VmRSS:");
    double const rssPeak = program.statusMegabytes("VmHWM:");
    double const rssAnon = program.statusMegabytes("RssAnon:");

    std::vector<double> rates;
    for (auto const& result : clients.results()) {
        rates.push_back(result.at("valuesPerSecond").get<double>());
    }

    fmt::print("tags: {} polled every 100 ms, clients: {} of {}, writes: {} ({} never reached the device)\n", REGISTERS,
               rates.size(), clientCount, latencies.size() + static_cast<std::size_t>(lostWrites), lostWrites);
    fmt::print("process_values_per_second_per_client_median: {:.0f} values/s\n", percentile(rates, 0.5));
    fmt::print("process_rss_before_clients: {:.1f} MB\n", rssBeforeClients);
    if (latencies.size() < WRITES_FOR_P99) {
        fmt::print("note: only {} writes, the p99 needs {} (run 60 s or longer)\n", latencies.size(), WRITES_FOR_P99);
    }
    // Memory the program allocated itself: what it can give back to a
    // controller it shares with; the file pages of its libraries are not.
    fmt::print("rss_anon_mb: {:.1f} MB\n", rssAnon);
    fmt::print("rss_mb: {:.1f} MB\n", rss);
    fmt::print("peak_rss_mb: {:.1f} MB\n", rssPeak);
    fmt::print("cpu_percent: {:.1f} % of one core\n", cpu);
    fmt::print("write_p50_ms: {:.2f} ms\n", percentile(latencies, 0.5));
    fmt::print("write_p99_ms: {:.2f} ms\n", percentile(latencies, 0.99));
    fmt::print("write_max_ms: {:.2f} ms\n",
               latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()));
    fmt::print("values_per_second_per_screen: {:.0f} values/s\n",
               rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end()));
    return rates.size() == static_cast<std::size_t>(clientCount) && lostWrites == 0 ? 0 : 1;
}
