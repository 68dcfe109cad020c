// The whole program for a long while at plant scale, as a plant runs it:
// ostrel-iot on a copy of the example project with 10,000 more Modbus
// holding registers polled every 100 ms from a device whose registers change
// on every read, a logger "Load" logging all 10,000 every second beside the
// example's loggers, alerts, scripts and records, and the OPC UA test server
// on a connection of its own. On a fixed schedule (the same in every run):
//   - 10 operator screens that stay, and one screen a second that opens,
//     registers 1,000 tags, writes and closes;
//   - the Modbus device off for 10 s every 5 minutes, the OPC UA server for
//     60 s every 15 minutes;
//   - a record saved and loaded every 10 s, an alert raised and
//     acknowledged every 30 s, the alert grid opened and exported every
//     minute;
//   - the example uploaded through the project streamer every 20 minutes;
//   - SIGTERM at the end.
// Memory, descriptors and threads are sampled every 10 s. The figures come
// last; what no figure shows (an unexpected error line, a failed step, the
// descriptors and threads the program holds beyond its reference) is
// printed before them.
//
// A logger writes one row per element per scan, its newest value; a scan
// that comes late (the logger's thread was short of time) takes the values
// of the periods it missed, and the logger says so in its log. So the rows
// expected are those of the scans the logger made (every element changes at
// every poll, so each scan writes all of them), and how many scans it made
// of the periods offered is a figure of its own. An element with fewer rows
// than the others had no new value at some scan: a block of registers whose
// poll failed in that period (the driver logs it), values merged in the
// logger's inbox (the logger logs it), or lost rows. Each scan with rows
// missing is put down to one of these by the log lines around it.
//
//   bench-soak [minutes=10] [upload-period-minutes=20] [opcua-outage-period-minutes=15]
//   (shorter periods bring the project switch and the OPC UA server's outage
//   into a short run)
#include "ostrel/testing/BenchClients.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/LoadProject.hpp"
#include "ostrel/testing/ModbusTestServer.hpp"
#include "ostrel/testing/OpcUaTestServer.hpp"
#include "ostrel/testing/PortHold.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"
#include "ostrel/testing/ProjectTags.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace OstrelIot::Testing::Program;
namespace Load = OstrelIot::Testing::LoadProject;

namespace {

constexpr int STAYING_SCREENS = 10;
constexpr int CHURN_TAGS = 1000;
constexpr auto SAMPLE_PERIOD = 10s;
constexpr auto RECORD_PERIOD = 10s;
constexpr auto ALERT_PERIOD = 30s;
constexpr auto GRID_PERIOD = 60s;
constexpr auto MODBUS_OUTAGE_PERIOD = 5min;
constexpr auto MODBUS_OUTAGE = 10s;
constexpr auto DEFAULT_OPCUA_OUTAGE_PERIOD = 15min;
constexpr auto OPCUA_OUTAGE = 60s;
constexpr auto DEFAULT_UPLOAD_PERIOD = 20min;
constexpr auto WARMUP = 15s;
constexpr char const* LOAD_LOGGER = "5e0a8d6c-2b71-4f0e-9d43-7a1c3e5b9f20";
constexpr char const* MIXES = "5c3e0f7a-6d2b-4a18-9f41-2e7d8b9c0a13";
// Alert 2003 ("AcknowledgementAndTrigger"): OrderQuantity (2_16_0) above 1000.
constexpr std::uint64_t ALERT = 2003;
constexpr int OPCUA_TAGS = 20;
// Less than the load logger's period of a second, more than the spread of
// the time stamps of one poll of the 10,000 registers.
constexpr std::int64_t SCAN_GAP_MS = 400;
constexpr char const* OPCUA_DRIVER_ID = "00000000-0000-0000-0022-000000000210";

// A logger of every load tag at 1 s, beside the example's own.
void addLoadLogger(fs::path const& project) {
    auto const file = project / "DataLoggerConfig.json";
    auto config = json::parse(OstrelIot::Testing::readTextFile(file));
    json tags = json::array();
    for (int i = 0; i < Load::REGISTERS; ++i) tags.push_back({{"tagId", Load::loadTagId(i)}, {"swellValue", 0}});
    config["dataLoggers"].push_back({{"guid", LOAD_LOGGER},
                                     {"name", "Load"},
                                     {"useChecksum", false},
                                     {"chargeNameTagId", nullptr},
                                     {"manualTagId", nullptr},
                                     {"deleteInterval", 30},
                                     {"scanUnit", "Second"},
                                     {"scanRate", 1},
                                     {"loggerTags", tags}});
    OstrelIot::Testing::writeTextFile(file, config.dump());
}

// OPC UA tags on the test server's changing variables, polled by a
// connection "Soak".
void addOpcUaConnection(fs::path const& project, std::string const& url) {
    auto const tagsFile = project / "Tags.json";
    auto tags = json::parse(OstrelIot::Testing::readTextFile(tagsFile));
    for (int i = 0; i < OPCUA_TAGS; ++i) {
        tags["Tags"].push_back(OstrelIot::Testing::driverTag(
            "Numeric", 20'000 + i, fmt::format("Soak{}", i), "Input", OPCUA_DRIVER_ID,
            {{"Server", "Soak"}, {"Identifier", fmt::format("s:Changing.{};urn:ostrel:test", i)}}, 1, {1e12, 32}));
    }
    OstrelIot::Testing::writeTextFile(tagsFile, tags.dump());
    OstrelIot::Testing::writeTextFile(
        project / "driver-opcua" / "configuration.json",
        json{{"serviceParameter", {{"connections", {{{"name", "Soak"}, {"parameters", {{"url", url}}}}}}}}}.dump());
}

struct Sample {
    double seconds = 0;
    double rssMb = 0;
    double anonMb = 0;
    std::size_t fds = 0;
    std::size_t threads = 0;
};

Sample sample(pid_t pid, double seconds) {
    Sample result;
    result.seconds = seconds;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) result.rssMb = std::stod(line.substr(6)) / 1024.0;
        if (line.starts_with("RssAnon:")) result.anonMb = std::stod(line.substr(8)) / 1024.0;
        if (line.starts_with("Threads:")) result.threads = std::stoul(line.substr(8));
    }
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++result.fds;
    }
    return result;
}

// What the descriptors point at ("socket", "pipe", a file's path) and the
// threads' names, each with its count: the difference between two of them
// says which pool grew.
struct Holdings {
    std::map<std::string, int> descriptors;
    std::map<std::string, int> threads;
};

Holdings holdings(pid_t pid) {
    Holdings result;
    auto const process = fs::path("/proc") / std::to_string(pid);
    std::error_code error;
    for (fs::directory_iterator it(process / "fd", error), end; !error && it != end; it.increment(error)) {
        std::error_code readError;
        auto target = fs::read_symlink(it->path(), readError).string();
        if (readError) continue;
        // Sockets and pipes by kind: their inode numbers differ every time.
        for (auto const* kind : {"socket", "pipe"}) {
            if (target.starts_with(std::string(kind) + ":")) target = kind;
        }
        ++result.descriptors[target];
    }
    for (fs::directory_iterator it(process / "task", error), end; !error && it != end; it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++result.threads[name];
    }
    return result;
}

// "name +n" for what "now" holds more of than "reference", "name -n" for less.
std::string difference(std::map<std::string, int> const& reference, std::map<std::string, int> const& now) {
    std::map<std::string, int> change;
    for (auto const& [name, count] : now) change[name] += count;
    for (auto const& [name, count] : reference) change[name] -= count;
    std::string text;
    for (auto const& [name, delta] : change) {
        if (delta != 0) text += fmt::format("{}{} {:+d}", text.empty() ? "" : ", ", name, delta);
    }
    return text.empty() ? "none" : text;
}

// Least squares slope of RSS over time, in MB per hour.
double slopePerHour(std::vector<Sample> const& samples) {
    if (samples.size() < 2) return 0;
    double meanX = 0, meanY = 0;
    for (auto const& s : samples) {
        meanX += s.seconds;
        meanY += s.rssMb;
    }
    meanX /= static_cast<double>(samples.size());
    meanY /= static_cast<double>(samples.size());
    double numerator = 0, denominator = 0;
    for (auto const& s : samples) {
        numerator += (s.seconds - meanX) * (s.rssMb - meanY);
        denominator += (s.seconds - meanX) * (s.seconds - meanX);
    }
    return denominator > 0 ? numerator / denominator * 3600.0 : 0;
}

// How often the operator server has started, by the program's log.
std::size_t operatorStarts(std::string const& log) {
    std::size_t count = 0;
    for (auto at = log.find("system: Started service tessal-webserver"); at != std::string::npos;
         at = log.find("system: Started service tessal-webserver", at + 1)) {
        ++count;
    }
    return count;
}

bool answered(std::optional<HttpAnswer> const& answer) { return answer && answer->status == 200; }

// What the program logged that explains a scan without a row for some
// elements: a poll of their block that failed (no value was read), or the
// logger's inbox merging values into newer ones of their element (the
// logger was short of time). The time of a line is its log stamp.
struct RowGapCauses {
    std::vector<std::int64_t> failedPolls;
    std::vector<std::int64_t> mergedValues;
};

// "[2026-12-14 03:25:37.123] [warn] ..." in local time; nullopt for a line
// without a stamp.
std::optional<std::int64_t> logStampMs(std::string const& line) {
    std::tm time{};
    int milliseconds = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &time.tm_year, &time.tm_mon, &time.tm_mday, &time.tm_hour,
                    &time.tm_min, &time.tm_sec, &milliseconds) != 7) {
        return std::nullopt;
    }
    time.tm_year -= 1900;
    time.tm_mon -= 1;
    time.tm_isdst = -1;
    auto const seconds = std::mktime(&time);
    if (seconds == -1) return std::nullopt;
    return static_cast<std::int64_t>(seconds) * 1000 + milliseconds;
}

RowGapCauses rowGapCauses(std::vector<std::string> const& lines) {
    RowGapCauses causes;
    for (auto const& line : lines) {
        auto* kind = line.find("couldn't read registers") != std::string::npos ? &causes.failedPolls
                     : line.find("values merged") != std::string::npos         ? &causes.mergedValues
                                                                               : nullptr;
        if (!kind) continue;
        if (auto const stamp = logStampMs(line)) kind->push_back(*stamp);
    }
    return causes;
}

bool anyBetween(std::vector<std::int64_t> const& stamps, std::int64_t from, std::int64_t to) {
    return std::any_of(stamps.begin(), stamps.end(), [&](std::int64_t t) { return t >= from && t <= to; });
}

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Error lines a device outage brings by design.
bool expectedErrorLine(std::string const& line) {
    for (auto const* known : {"libBPApi.so", "Couldn't connect", "lost connection", "onnection lost",
                              "onnection closed", "timed out", "BadCommunicationError", "BadConnectionClosed",
                              "BadTimeout", "BadNotConnected", "BadSecureChannelClosed", "Connection refused"}) {
        if (line.find(known) != std::string::npos) return true;
    }
    return false;
}

// The operator's periodic work, each step on a fresh session: sessions end
// by themselves after the server's time-out, as an operator's do.
class Operator {
public:
    explicit Operator(std::uint16_t port) : port(port) {}

    int failures = 0;
    std::string lastFailure;
    int alertsRaised = 0;

    void saveAndLoadRecord(int number) {
        OperatorSession session(port);
        auto const name = fmt::format("soak-{}", number % 100);
        check(session, "/ReceiveRecord", {{"name", name}, {"type", MIXES}});
        check(session, "/SendRecord", {{"name", name}, {"type", MIXES}});
    }

    // Raised, shown in the grid, gone and acknowledged.
    void raiseAndAcknowledgeAlert() {
        OperatorSession session(port);
        if (!check(session, "/WriteTag", {{"tagId", "2_16_0"}, {"value", 1500}})) return;
        ++alertsRaised;
        std::optional<std::uint64_t> instance;
        for (auto const until = Clock::now() + 10s; !instance && Clock::now() < until;) {
            auto const page = session.post("/GetGridData", alertQuery());
            if (!answered(page)) break;
            auto const rows = json::parse(page->body, nullptr, false);
            if (rows.is_object() && rows["d"].is_object() && rows["d"]["Data"].is_array()) {
                for (auto const& row : rows["d"]["Data"]) {
                    if (row.is_array() && row.size() >= 2 && row[0] == static_cast<double>(ALERT) &&
                        !acknowledged.contains(static_cast<std::uint64_t>(row[1].get<double>()))) {
                        instance = static_cast<std::uint64_t>(row[1].get<double>());
                    }
                }
            }
            if (!instance) std::this_thread::sleep_for(100ms);
        }
        check(session, "/WriteTag", {{"tagId", "2_16_0"}, {"value", 10}});
        if (!instance) {
            fail("the raised alert did not reach the grid");
            return;
        }
        acknowledged.insert(*instance);
        check(session, "/AcknowledgeMessages", {{"keys", {{{"Number", ALERT}, {"Instance", *instance}}}}});
    }

    void openAndExportGrid() {
        OperatorSession session(port);
        check(session, "/GetGridData", alertQuery());
        json const body{
            {"view", "AlertList"},
            {"info",
             {{"ExportFormat", "csv"},
              {"Query",
               {{"RequestControlId", "soak"},
                {"Columns", {"Number", "Text"}},
                {"Filter", json::array()},
                {"Sort", json::array()}}},
              {"ExportColumns",
               {{{"Caption", "No."}, {"DataField", "Number"}}, {{"Caption", "Message"}, {"DataField", "Text"}}}}}}};
        check(session, "/ExportGridData", body);
    }

private:
    static json alertQuery() {
        return {{"language", "0"},
                {"view", "AlertList"},
                {"query",
                 {{"RequestControlId", "soak"},
                  {"Columns", {"Number", "Instance"}},
                  {"Filter", json::array()},
                  {"Sort", json::array()},
                  {"Offset", 0},
                  {"Count", 50}}}};
    }
    bool check(OperatorSession const& session, std::string const& route, json const& body) {
        if (!session) {
            fail("no session for " + route);
            return false;
        }
        auto const answer = session.post(route, body);
        if (answered(answer)) return true;
        fail(route + ": " + describe(answer));
        return false;
    }
    void fail(std::string what) {
        ++failures;
        lastFailure = std::move(what);
    }

    std::uint16_t const port;
    std::set<std::uint64_t> acknowledged;
};

// The example project as the engineering tool uploads it: every file, the
// last one flagged.
fs::path writeUploadPlan(fs::path const& folder, fs::path const& planFile) {
    json plan = json::array();
    std::vector<fs::path> files;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (std::size_t i = 0; i < files.size(); ++i) {
        plan.push_back({{"file", fs::relative(files[i], folder.parent_path()).generic_string()},
                        {"text", OstrelIot::Testing::readTextFile(files[i])},
                        {"last", i + 1 == files.size()},
                        {"waitAck", true}});
    }
    OstrelIot::Testing::writeTextFile(planFile, plan.dump());
    return planFile;
}

}  // namespace

int run(int argc, char** argv, Installation& installation);

int main(int argc, char** argv) {
    Installation installation;
    try {
        return run(argc, argv, installation);
    } catch (std::exception const& error) {
        fmt::print("failed: {}\n", error.what());
        return 1;
    }
}

int run(int argc, char** argv, Installation& installation) {
    auto const duration = std::chrono::minutes(argc > 1 ? std::stoi(argv[1]) : 10);
    auto const uploadPeriod = argc > 2 ? std::chrono::minutes(std::stoi(argv[2])) : DEFAULT_UPLOAD_PERIOD;
    auto const opcuaOutagePeriod = argc > 3 ? std::chrono::minutes(std::stoi(argv[3])) : DEFAULT_OPCUA_OUTAGE_PERIOD;
    std::mt19937 random(20261213);

    auto device = OstrelIot::Testing::ModbusTestServer::tcp();
    device->changeRegistersOnEveryRead(true);
    auto opcua = std::make_unique<OstrelIot::Testing::OpcUaTestServer>(
        std::vector<std::string>{"--changing", std::to_string(OPCUA_TAGS)});
    auto const opcuaPort = opcua->port();

    auto const project = installation.projects / "ExamplePlant";
    Load::write(project, device->port());
    addLoadLogger(project);
    addOpcUaConnection(project, opcua->url());
    // The operator server keeps its port across the project switches, so
    // that the screens find it again where it was, as a plant's browsers do.
    // The port is held for the whole soak, so that nothing else takes it
    // before the program binds it (beside the hold) or while it restarts.
    OstrelIot::Testing::PortHold const operatorPortHold(0);
    auto const port = operatorPortHold.port();
    if (port == 0) {
        fmt::print("no free port for the operator server\n");
        return 1;
    }
    OstrelIot::Testing::writeTextFile(installation.userData / "configuration" / "tessal-webserver-configuration.json",
                                      json{{"httpPort", port}}.dump());
    OstrelIot::Testing::writeTextFile(installation.userData / "configuration" / "driver-modbus-configuration.json",
                                      R"({"PollInterval": 100})");
    // The upload brings the project as it runs here (the example with the
    // soak's load), so that the load goes on after each switch.
    auto const uploadPlan = writeUploadPlan(project, installation.root / "upload-plan.json");

    auto program = installation.start({}, "program");
    auto const found = program->operatorPort(60s);
    if (found != port) {
        fmt::print("the program did not start its operator server on port {}; its output ends with:\n{}\n", port,
                   program->logTail(40));
        return 1;
    }
    if (!OstrelIot::Testing::eventually([&] { return static_cast<bool>(OperatorSession(port)); }, 60s)) {
        fmt::print("the program did not open a session; its output ends with:\n{}\n", program->logTail(40));
        return 1;
    }

    // The reference for descriptors and threads: the program settled, its
    // drivers connected, before the screens come.
    std::this_thread::sleep_for(10s);
    auto const begin = Clock::now();
    auto const elapsed = [&] { return Clock::now() - begin; };
    std::vector<Sample> samples{sample(program->pid(), 0)};
    auto const reference = holdings(program->pid());
    // What the program holds beyond the reference at minutes 1, 3, 10 and
    // every 10 after: a pool fills once, a leak keeps growing.
    auto const printHoldings = [&](std::string const& when) {
        auto const now = holdings(program->pid());
        fmt::print("held beyond the reference {}: descriptors: {}; threads: {}\n", when,
                   difference(reference.descriptors, now.descriptors), difference(reference.threads, now.threads));
    };
    int nextHoldingsMinute = 1;
    auto const sourceDirectory = OstrelIot::Testing::sourceDirectory() / "testing" / "tessal-webserver";
    auto const measureMs = std::chrono::duration_cast<std::chrono::milliseconds>(duration - WARMUP).count();
    // The staying screens count values from then on, for measureMs.
    std::int64_t const measuredFrom = wallMs() + std::chrono::milliseconds(WARMUP).count();
    OstrelIot::Testing::BenchClients staying(
        fmt::format("node '{}' {} {} {} {} {} reconnect", (sourceDirectory / "load-client.js").string(), port,
                    Load::FIRST_INDEX, Load::REGISTERS, std::chrono::milliseconds(WARMUP).count(), measureMs),
        STAYING_SCREENS);
    // The churning screens register a window of the load tags that moves on
    // with the fixed seed.
    std::uniform_int_distribution<int> window(0, Load::REGISTERS - CHURN_TAGS);
    OstrelIot::Testing::BenchClients churning(
        fmt::format("node '{}' {} {} {} 2_{}_0 1000 {}", (sourceDirectory / "churn-client.js").string(), port,
                    Load::FIRST_INDEX + window(random), CHURN_TAGS, Load::WRITE_INDEX,
                    std::chrono::duration_cast<std::chrono::milliseconds>(duration - 5s).count()),
        1);

    Operator operatorWork(port);
    // Windows of the Modbus device being off, in wall-clock ms, for the
    // logged rows' count.
    std::vector<std::pair<std::int64_t, std::int64_t>> modbusOff;
    std::int64_t const loggingFrom = wallMs() + 10'000;
    int uploads = 0;
    int uploadFailures = 0;
    std::string uploadFailure;

    auto const due = [&](auto period, auto& next) {
        if (elapsed() < next) return false;
        next += period;
        return true;
    };
    Clock::duration nextSample = SAMPLE_PERIOD, nextRecord = RECORD_PERIOD, nextAlert = ALERT_PERIOD,
                    nextGrid = GRID_PERIOD;
    Clock::duration nextModbusOutage = MODBUS_OUTAGE_PERIOD, nextOpcUaOutage = opcuaOutagePeriod,
                    nextUpload = uploadPeriod;
    // When the stopped device and server come back; NEVER while they run.
    constexpr auto NEVER = Clock::duration::max();
    Clock::duration modbusBackAt = NEVER, opcuaBackAt = NEVER;
    int records = 0;
    while (elapsed() < duration) {
        auto const seconds = std::chrono::duration<double>(elapsed()).count();
        if (due(SAMPLE_PERIOD, nextSample)) {
            if (!program->alive()) {
                fmt::print("the program ended: {}; its output ends with:\n{}\n", program->exitDescription(),
                           program->logTail(40));
                return 1;
            }
            samples.push_back(sample(program->pid(), seconds));
            if (seconds >= nextHoldingsMinute * 60.0) {
                printHoldings(fmt::format("at minute {}", nextHoldingsMinute));
                nextHoldingsMinute = nextHoldingsMinute < 3    ? 3
                                     : nextHoldingsMinute < 10 ? 10
                                                               : nextHoldingsMinute + 10;
            }
        }
        if (due(MODBUS_OUTAGE_PERIOD, nextModbusOutage)) {
            device->stop();
            modbusOff.emplace_back(wallMs(), 0);
            modbusBackAt = elapsed() + MODBUS_OUTAGE;
        }
        if (elapsed() >= modbusBackAt) {
            device->start();
            modbusOff.back().second = wallMs();
            modbusBackAt = NEVER;
        }
        if (due(opcuaOutagePeriod, nextOpcUaOutage)) {
            opcua->stop();
            opcuaBackAt = elapsed() + OPCUA_OUTAGE;
        }
        if (elapsed() >= opcuaBackAt) {
            opcua = std::make_unique<OstrelIot::Testing::OpcUaTestServer>(std::vector<std::string>{
                "--changing", std::to_string(OPCUA_TAGS), "--port", std::to_string(opcuaPort)});
            opcuaBackAt = NEVER;
        }
        if (due(RECORD_PERIOD, nextRecord)) operatorWork.saveAndLoadRecord(records++);
        if (due(ALERT_PERIOD, nextAlert)) operatorWork.raiseAndAcknowledgeAlert();
        if (due(GRID_PERIOD, nextGrid)) operatorWork.openAndExportGrid();
        if (due(uploadPeriod, nextUpload)) {
            ++uploads;
            // The streamer's ports as last reported: the switch restarts it.
            auto const streamPort = program->reportedPort("project-streamer: Started stream server on port ", 30s);
            auto const statusPort = program->reportedPort("project-streamer: Started status server on port ", 30s);
            auto const startsBefore = operatorStarts(program->log());
            auto const uploadBegan = Clock::now();
            auto const result =
                streamPort && statusPort
                    ? OstrelIot::Testing::runCommand(fmt::format("python3 '{}' upload 127.0.0.1 {} '{}' {} 2>&1",
                                                                 (OstrelIot::Testing::sourceDirectory() / "testing" /
                                                                  "project-streamer" / "engineering-tool.py")
                                                                     .string(),
                                                                 *streamPort, uploadPlan.string(), *statusPort))
                    : OstrelIot::Testing::CommandResult{1, "the project streamer reported no ports"};
            if (result.exitCode != 0 || result.output.find("closed-by-device") != std::string::npos) {
                ++uploadFailures;
                uploadFailure = result.output.substr(0, 300);
                fmt::print("upload {} at minute {:.1f} failed:\n{}\n", uploads, seconds / 60.0, result.output);
            } else {
                // The host switches to the uploaded project: the operator
                // server starts again and answers on its port.
                auto const back = OstrelIot::Testing::eventually(
                    [&] {
                        return operatorStarts(program->log()) > startsBefore &&
                               static_cast<bool>(OperatorSession(port));
                    },
                    120s);
                fmt::print("upload {} at minute {:.1f}: {} after {:.1f} s\n", uploads, seconds / 60.0,
                           back ? "operator server back" : "operator server NOT back",
                           std::chrono::duration<double>(Clock::now() - uploadBegan).count());
                if (!back) ++uploadFailures;
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    std::int64_t const loggingUntil = wallMs() - 3'000;

    // The screens end by themselves; the last sample once the server has
    // let their connections go.
    auto const stayingResults = staying.results();
    auto const churnResults = churning.results();
    std::this_thread::sleep_for(5s);
    samples.push_back(sample(program->pid(), std::chrono::duration<double>(elapsed()).count()));
    printHoldings("at the end");
    auto const stopped = program->stop(60s);

    // What the databases hold, after the stop.
    auto const databases = installation.databases / "ExamplePlant";
    auto const programLines = program->lines();
    auto const causes = rowGapCauses(programLines);
    std::int64_t rowsExpected = 0;
    std::int64_t rowsFound = 0;
    std::int64_t rowsMissingFailedPolls = 0;
    std::int64_t rowsMissingMerged = 0;
    std::int64_t rowsMissingUnexplained = 0;
    std::int64_t scansOffered = 0;
    std::int64_t scansFound = 0;
    std::int64_t alertsFound = 0;
    {
        SQLite::Database logger((databases / "data-logger.db").string(), SQLite::OPEN_READONLY);
        auto const loggerId =
            logger.execAndGet(fmt::format("SELECT rowid FROM loggerIds WHERE id = '{}'", LOAD_LOGGER)).getInt64();
        // Every scan stores all 10,000 (each register changes on every read)
        // with the time stamp of the poll before it: the scans' phase within
        // the second, and windows cut half a second off it, count each scan
        // once. The device's outages and a few seconds after them are left out.
        SQLite::Statement phases(logger,
                                 "SELECT dateTime % 1000, COUNT(*) FROM loggerValues WHERE loggerId = ? "
                                 "GROUP BY dateTime % 1000 ORDER BY 2 DESC LIMIT 1");
        phases.bind(1, loggerId);
        std::int64_t const phase = phases.executeStep() ? phases.getColumn(0).getInt64() : 0;
        auto const align = [phase](std::int64_t ms) { return ms - ((ms - phase - 500) % 1000 + 1000) % 1000; };
        std::vector<std::pair<std::int64_t, std::int64_t>> windows;
        std::int64_t from = loggingFrom;
        std::int64_t const end = loggingUntil;
        for (auto const& [off, on] : modbusOff) {
            windows.emplace_back(from, off - 2'000);
            from = (on == 0 ? end : on) + 5'000;
        }
        windows.emplace_back(from, end);
        // Per window the stretches between gaps in the time stamps: the
        // rows of one scan carry the time stamps of the polls before it, a
        // scan on time comes a period after the last, so a gap of SCAN_GAP
        // or more between two time stamps lies between scans. A stretch
        // normally holds one scan's 10,000 rows; a scan that came late can
        // bring rows of older polls, so a stretch of another size is counted
        // per element: every element has one row per scan, so the element
        // with the most rows has one for every scan of the stretch and an
        // element with fewer misses some.
        SQLite::Statement stamps(logger,
                                 "SELECT dateTime, COUNT(*) FROM loggerValues WHERE loggerId = ? AND dateTime >= ? AND "
                                 "dateTime < ? GROUP BY dateTime ORDER BY dateTime");
        SQLite::Statement count(logger,
                                "SELECT IFNULL(SUM(rows), 0), IFNULL(MAX(rows), 0) FROM (SELECT COUNT(*) AS rows "
                                "FROM loggerValues WHERE loggerId = ? AND dateTime >= ? AND dateTime < ? GROUP BY id)");
        for (auto const& [a, b] : windows) {
            auto const start = align(a) + 1000;
            auto const stop = align(b);
            if (stop <= start) continue;
            stamps.reset();
            stamps.bind(1, loggerId);
            stamps.bind(2, start);
            stamps.bind(3, stop);
            // The time stamps that follow a gap, but the first, with the rows
            // of the stretch each begins.
            std::vector<std::pair<std::int64_t, std::int64_t>> cuts;
            std::optional<std::int64_t> previous;
            while (stamps.executeStep()) {
                auto const time = stamps.getColumn(0).getInt64();
                auto const rows = stamps.getColumn(1).getInt64();
                if (previous && time - *previous >= SCAN_GAP_MS) cuts.emplace_back(time, 0);
                if (!cuts.empty()) cuts.back().second += rows;
                previous = time;
            }
            if (cuts.size() < 2) continue;
            scansOffered += (cuts.back().first - cuts.front().first + 500) / 1000;
            std::int64_t windowMissing = 0;
            for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
                auto const stretchFrom = cuts[i].first;
                auto const stretchTo = cuts[i + 1].first;
                auto rows = cuts[i].second;
                std::int64_t scans = 1;
                if (rows != Load::REGISTERS) {
                    count.reset();
                    count.bind(1, loggerId);
                    count.bind(2, stretchFrom);
                    count.bind(3, stretchTo);
                    if (!count.executeStep()) continue;
                    rows = count.getColumn(0).getInt64();
                    scans = count.getColumn(1).getInt64();
                }
                rowsFound += rows;
                scansFound += scans;
                auto const missing = scans * Load::REGISTERS - rows;
                if (missing == 0) continue;
                windowMissing += missing;
                // A poll of the scan's period (the second before its rows'
                // stamps) that failed; the inbox's warning comes once a
                // minute at most, for the merges since the last one.
                if (anyBetween(causes.failedPolls, stretchFrom - 1'500, stretchTo + 500)) {
                    rowsMissingFailedPolls += missing;
                } else if (anyBetween(causes.mergedValues, stretchFrom - 1'000, stretchTo + 61'000)) {
                    rowsMissingMerged += missing;
                } else {
                    rowsMissingUnexplained += missing;
                    fmt::print(
                        "rows missing without a failed poll or a merge in the scan at {} ms after the start: {}\n",
                        stretchFrom - loggingFrom + 10'000, missing);
                }
            }
            if (windowMissing > 0) {
                fmt::print("rows missing from the scans between {} and {} ms after the start: {}\n",
                           cuts.front().first - loggingFrom + 10'000, cuts.back().first - loggingFrom + 10'000,
                           windowMissing);
            }
        }
        rowsExpected = scansFound * Load::REGISTERS;
        SQLite::Database alerts((databases / "alert-logger.db").string(), SQLite::OPEN_READONLY);
        alertsFound =
            alerts.execAndGet(fmt::format("SELECT COUNT(*) FROM notifications WHERE definitionNumber = {}", ALERT))
                .getInt64();
    }

    int errors = 0;
    int outageLines = 0;
    int merged = 0;
    auto const mergedValues = causes.mergedValues.size();
    for (auto const& line : programLines) {
        if (line.find("scans merged") != std::string::npos) ++merged;
        if (line.find("[error]") == std::string::npos && line.find("[critical]") == std::string::npos) continue;
        if (expectedErrorLine(line)) {
            ++outageLines;
            continue;
        }
        if (++errors <= 20) fmt::print("unexpected error line: {}\n", line);
    }

    // A screen's rate over the whole run. A screen that failed (its client
    // printed why above) or that the server closed did not get the offered
    // rate: it counts as 0, never as missing from the minimum.
    std::vector<double> rates;
    for (auto const& result : stayingResults) {
        rates.push_back(result.at("valuesPerSecond").get<double>());
        if (result.value("reconnects", 0) > 0) {
            fmt::print("a staying screen came back {} times, away {} ms in all\n", result.value("reconnects", 0),
                       result.value("awayMs", 0));
        }
        if (!result.value("closedAfterMs", json()).is_null()) {
            fmt::print("a staying screen was closed: {}\n", result.dump());
            rates.back() = 0;
        }
    }
    auto const screensReporting = rates.size();
    rates.resize(STAYING_SCREENS, 0.0);
    // While the device is off its registers hold still, so nothing is
    // offered: the rate over the time it was on is the one to hold against
    // the offered 100,000 values/s (its reconnection after each outage still
    // counts against it).
    std::int64_t offMs = 0;
    auto const measuredUntil = measuredFrom + measureMs;
    for (auto const& [off, on] : modbusOff) {
        offMs += std::max<std::int64_t>(
            0, std::min(on == 0 ? measuredUntil : on, measuredUntil) - std::max(off, measuredFrom));
    }
    auto const slowest = *std::min_element(rates.begin(), rates.end());
    auto const slowestWhileOn =
        slowest * static_cast<double>(measureMs) / static_cast<double>(std::max<std::int64_t>(1, measureMs - offMs));
    auto const secondHalf =
        std::vector<Sample>(samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
    auto const& first = samples.front();
    auto const& last = samples.back();
    double anonMax = 0;
    std::size_t fdsMax = 0;
    for (auto const& s : samples) {
        anonMax = std::max(anonMax, s.anonMb);
        fdsMax = std::max(fdsMax, s.fds);
    }

    fmt::print(
        "minutes: {}, samples: {}, staying screens reporting: {} of {}, churning screens: {} ({} failed{}), operator "
        "steps failed: {}{}, uploads: {} ({} failed{}), merged scan warnings: {}, merged value warnings: {}, device "
        "and poll error lines: {}, stop: {}\n",
        duration.count(), samples.size(), screensReporting, STAYING_SCREENS,
        churnResults.empty() ? 0 : churnResults[0].value("screens", 0),
        churnResults.empty() ? -1 : churnResults[0].value("failed", 0),
        churnResults.empty() ? "" : ", last: " + churnResults[0].value("lastError", std::string()),
        operatorWork.failures, operatorWork.failures ? ", last: " + operatorWork.lastFailure : "", uploads,
        uploadFailures, uploadFailures ? ", last: " + uploadFailure : "", merged, mergedValues, outageLines,
        stopped ? std::to_string(*stopped) : "still running");
    fmt::print("rss_start: {:.1f} MB, rss_end: {:.1f} MB, fds_start: {}, threads_start: {}\n", first.rssMb, last.rssMb,
               first.fds, first.threads);
    fmt::print("rss_slope_mb_per_hour: {:.2f} MB/h\n", slopePerHour(secondHalf));
    fmt::print("rss_anon_max_mb: {:.1f} MB\n", anonMax);
    fmt::print("fds_max: {} fds\n", fdsMax);
    fmt::print("fds_end_minus_start: {} fds\n", static_cast<long>(last.fds) - static_cast<long>(first.fds));
    fmt::print("threads_end_minus_start: {} threads\n",
               static_cast<long>(last.threads) - static_cast<long>(first.threads));
    fmt::print("logged_scans_offered: {} scans\n", scansOffered);
    fmt::print("logged_scans_found: {} scans\n", scansFound);
    fmt::print("logged_rows_expected: {} rows\n", rowsExpected);
    fmt::print("logged_rows_found: {} rows\n", rowsFound);
    fmt::print("logged_rows_missing_after_failed_polls: {} rows\n", rowsMissingFailedPolls);
    fmt::print("logged_rows_missing_after_merges: {} rows\n", rowsMissingMerged);
    fmt::print("logged_rows_missing_unexplained: {} rows\n", rowsMissingUnexplained);
    fmt::print("alerts_expected: {} alerts\n", operatorWork.alertsRaised);
    fmt::print("alerts_found: {} alerts\n", alertsFound);
    fmt::print("errors_in_log: {} lines\n", errors);
    fmt::print("device_off_seconds: {:.0f} s\n", static_cast<double>(offMs) / 1000);
    fmt::print("values_per_second_per_screen_min: {:.0f} values/s\n", slowest);
    fmt::print("values_per_second_per_screen_min_while_device_on: {:.0f} values/s\n", slowestWhileOn);
    return 0;
}
