// Starts the ostrel-iot program itself on a copy of the example project.
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"
#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/testing/TestCertificate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::sourceDirectory;
using OstrelIot::Testing::TempDirectory;
using OstrelIot::Testing::writeTextFile;
using OstrelIot::Testing::Program::Installation;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> const LOADED{
    "tag-cache",          "tag-definition-store", "project-streamer", "alert-notifier",  "driver-brimset-studio",
    "driver-brimset-web", "driver-cp8050",        "driver-modbus",    "driver-opcua",    "data-logger",
    "data-management",    "user-management",      "scripter",         "tessal-webserver"};
std::vector<std::string> const STARTED{"tag-cache",       "tag-definition-store", "project-streamer", "alert-notifier",
                                       "data-logger",     "data-management",      "user-management",  "scripter",
                                       "tessal-webserver"};
// The tag definition store's first announcement of the project's tags starts
// the drivers, after the other services.
std::vector<std::string> const DRIVERS{"driver-brimset-studio", "driver-brimset-web", "driver-cp8050", "driver-modbus",
                                       "driver-opcua"};

std::vector<std::string> containing(std::vector<std::string> const& lines, std::string const& part) {
    std::vector<std::string> result;
    for (auto const& line : lines) {
        if (auto at = line.find(part); at != std::string::npos) result.push_back(line.substr(at + part.size()));
    }
    return result;
}

}  // namespace

TEST(Program, StartsTheExampleProjectAndStopsOnEitherSignal) {
    Installation installation;
    for (int const signal : {SIGTERM, SIGINT}) {
        auto program = installation.start({}, strsignal(signal));
        ASSERT_TRUE(program->waitForLog("system: Started service driver-opcua")) << program->log();

        auto const lines = program->lines();
        EXPECT_NE(lines.front().find("TESSAL-WEB ES 6.4.5.0 start"), std::string::npos) << lines.front();
        EXPECT_EQ(containing(lines, "system: User data is located at "),
                  std::vector<std::string>{installation.userData.string()});
        EXPECT_EQ(containing(lines, "system: Projects are located at "),
                  std::vector<std::string>{installation.projects.string()});
        EXPECT_EQ(containing(lines, "system: Databases are located at "),
                  std::vector<std::string>{installation.databases.string()});
        EXPECT_EQ(containing(lines, "system: Loaded service "), LOADED);
        auto allStarted = STARTED;
        allStarted.insert(allStarted.end(), DRIVERS.begin(), DRIVERS.end());
        EXPECT_EQ(containing(lines, "system: Started service "), allStarted);
        EXPECT_EQ(containing(lines, "system: Started http server on port ").size(), 1u) << program->log();

        auto const threads = program->threadNames();
        for (auto const* name : {"system", "system-signals", "tag-cache", "tag-definition-", "tessal-webserve"}) {
            EXPECT_TRUE(threads.contains(name)) << name;
        }

        program->signal(signal);
        EXPECT_EQ(program->waitForExit(5s), 0) << program->log();
        auto const after = program->lines();
        EXPECT_EQ(containing(after, "system: Will stop services").size(), 1u);
        auto stopped = containing(after, "system: Stopped service ");
        std::reverse(stopped.begin(), stopped.end());
        EXPECT_EQ(stopped, LOADED);
        EXPECT_NE(after.back().find("TESSAL-WEB ES 6.4.5.0 stop"), std::string::npos) << after.back();
    }
    EXPECT_TRUE(fs::exists(installation.userData / "configuration" / "global-configuration.json"));
}

TEST(Program, RejectedCommandLineStartsNothing) {
    Installation installation;
    auto program = installation.start({"--bogus"});
    auto const code = program->waitForExit();
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(program->log().find("--bogus"), std::string::npos) << program->log();
    EXPECT_EQ(program->log().find("system:"), std::string::npos) << program->log();
    EXPECT_FALSE(fs::exists(installation.userData / "configuration" / "global-configuration.json"));
}

TEST(Program, HelpIsPrintedAndTheProgramEndsWithoutStartingAnything) {
    for (std::string const option : {"--help", "--help-all"}) {
        Installation installation;
        auto program = installation.start({option});
        auto const code = program->waitForExit();
        ASSERT_TRUE(code.has_value()) << option << ": " << program->log();
        EXPECT_EQ(*code, 0) << option;
        EXPECT_NE(program->log().find("data folder"), std::string::npos) << program->log();
        EXPECT_EQ(program->log().find("system:"), std::string::npos) << program->log();
        EXPECT_FALSE(fs::exists(installation.userData / "configuration" / "global-configuration.json"));
    }
}

TEST(Program, StopAskedForDuringStartUpEndsTheProgramNormally) {
    Installation installation;
    auto program = installation.start();
    ASSERT_TRUE(program->waitForLog("TESSAL-WEB ES 6.4.5.0 start", 10s));
    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(10s), 0) << program->log();
    auto const lines = program->lines();
    EXPECT_NE(lines.back().find("TESSAL-WEB ES 6.4.5.0 stop"), std::string::npos) << program->log();
    EXPECT_EQ(containing(lines, "system: Started service ").size(),
              containing(lines, "system: Stopped service ").size())
        << program->log();
}

namespace {

// Whether the process's main thread holds the signal back (its "SigBlk").
bool holdsBack(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:")) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u;
        }
    }
    return false;
}

// The stop ended the program as a stop of the running program does.
void expectOrderlyStop(OstrelIot::Testing::Program::RunningProgram& program) {
    EXPECT_EQ(program.waitForExit(30s), 0) << program.exitDescription() << "\n" << program.log();
    auto const lines = program.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("TESSAL-WEB ES 6.4.5.0 start"), std::string::npos) << program.log();
    EXPECT_EQ(containing(lines, "system: Will stop services").size(), 1u) << program.log();
    EXPECT_EQ(containing(lines, "system: Started service ").size(),
              containing(lines, "system: Stopped service ").size())
        << program.log();
    EXPECT_NE(lines.back().find("TESSAL-WEB ES 6.4.5.0 stop"), std::string::npos) << program.log();
}

// The operator server's HTTPS on `httpsPort` (0: any free one) with a
// certificate of its own in the installation; the certificate and key files.
std::pair<std::filesystem::path, std::filesystem::path> operatorHttps(Installation& installation, int httpsPort) {
    auto const certificate = installation.root / "cert.pem";
    auto const key = installation.root / "key.pem";
    OstrelIot::Testing::makeSelfSignedCertificate(certificate, key);
    installation.writeOperatorConfiguration({{"httpsEnabled", true},
                                             {"httpsPort", httpsPort},
                                             {"httpsCertificateFile", certificate.string()},
                                             {"httpsKeyFile", key.string()}});
    return {certificate, key};
}

// The system-state server on HTTP and HTTPS, both on free ports, with the
// given certificate.
void systemStateHttps(Installation& installation, std::filesystem::path const& certificate,
                      std::filesystem::path const& key) {
    writeTextFile(installation.userData / "configuration" / "system-configuration.json",
                  nlohmann::json{{"systemStateHttpPort", "0"},
                                 {"systemStateHttpsEnabled", true},
                                 {"systemStateHttpsPort", "0"},
                                 {"systemStateHttpsCert", certificate.string()},
                                 {"systemStateHttpsCertKey", key.string()}}
                      .dump());
}

}  // namespace

// A stop signal at the earliest moment the program can answer for: the
// moment its own first instruction has run, and before that, a signal that
// already waits when it begins (a parent that held it back and passed it on).
TEST(Program, StopSignalAtTheFirstMomentOfTheStartEndsTheProgramInOrder) {
    Installation installation;
    for (int const signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        {
            auto program = installation.start({}, "first-instruction");
            // As soon as the test can see it, without a pause: the program is
            // then still loading, long before its services exist.
            bool held = false;
            for (auto const until = std::chrono::steady_clock::now() + 30s;
                 !held && program->alive() && std::chrono::steady_clock::now() < until;) {
                held = holdsBack(program->pid(), signal);
            }
            ASSERT_TRUE(held) << "the program never held the signal back: " << program->exitDescription();
            program->signal(signal);
            expectOrderlyStop(*program);
        }
        {
            sigset_t signals;
            sigemptyset(&signals);
            sigaddset(&signals, signal);
            sigset_t before;
            pthread_sigmask(SIG_BLOCK, &signals, &before);
            auto program = installation.start({}, "waiting-signal");
            program->signal(signal);
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            expectOrderlyStop(*program);
        }
    }
}

TEST(Program, SystemStateServerAnswersOverHttpAndHttpsAndSwitchesProjects) {
    Installation installation;
    auto const certificate = installation.root / "cert.pem";
    auto const key = installation.root / "key.pem";
    OstrelIot::Testing::makeSelfSignedCertificate(certificate, key);
    systemStateHttps(installation, certificate, key);
    auto program = installation.start();
    ASSERT_TRUE(program->waitForLog("system: Started service tessal-webserver")) << program->log();
    auto const lines = program->lines();
    auto const http = containing(lines, "system: Started http server on port ");
    auto const https = containing(lines, "system: Started https server on port ");
    ASSERT_EQ(http.size(), 1u) << program->log();
    ASSERT_EQ(https.size(), 1u) << program->log();

    using OstrelIot::Testing::request;
    auto const httpUrl = "http://127.0.0.1:" + http.front();
    auto const version = request("GET", httpUrl + "/api/version").body;
    EXPECT_NE(version.find(R"("version":"6.4.5.0")"), std::string::npos) << version;
    EXPECT_EQ(request("GET", "https://127.0.0.1:" + https.front() + "/api/version").body, version);
    // The management front end installed with the program.
    EXPECT_NE(request("GET", httpUrl + "/").body.find("<title>ostrel-iot device management</title>"),
              std::string::npos);

    // The factory password, then a project switch carried out by the host.
    auto const pair =
        nlohmann::json::parse(request("POST", httpUrl + "/api/auth", R"({"password":"admin"})").body, nullptr, false);
    ASSERT_TRUE(pair.contains("accessToken")) << pair;
    std::vector<std::string> const authorization{"-H",
                                                 "authorization: Bearer " + pair["accessToken"].get<std::string>()};
    EXPECT_NE(request("GET", httpUrl + "/api/projects", {}, authorization).body.find("\"ExamplePlant\""),
              std::string::npos);
    EXPECT_EQ(request("POST", httpUrl + "/api/switchProject", R"({"name":"ExamplePlant"})", authorization).status, 200);
    ASSERT_TRUE(program->waitForLog("system: Will restart services")) << program->log();
    auto restarted = [&] {
        return containing(program->lines(), "system: Started service tessal-webserver").size() == 2;
    };
    EXPECT_TRUE(OstrelIot::Testing::eventually(restarted, 60s)) << program->log();
    auto const state =
        nlohmann::json::parse(request("GET", httpUrl + "/api/project", {}, authorization).body, nullptr, false);
    EXPECT_EQ(state.value("name", ""), "ExamplePlant") << state;
    // 48 definitions, arrays counted by their elements, default variables left out.
    EXPECT_EQ(state.value("tags", 0), 58) << state;
    EXPECT_EQ(state.value("drivers", 0), 3) << state;

    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(10s), 0) << program->log();
}

// A port another program holds stops only the server that wanted it: its
// line names the port, and the rest of its service serves (the operator
// server's HTTP beside its HTTPS, the streamer's discovery and status API
// beside its upload server).
TEST(Program, APortAnotherProgramHoldsLeavesOutOnlyTheServerThatWantedIt) {
    Installation installation;
    OstrelIot::Testing::RefusingPort const heldHttps;
    OstrelIot::Testing::RefusingPort const heldUpload;
    operatorHttps(installation, heldHttps.port());
    writeTextFile(installation.userData / "configuration" / "project-streamer-configuration.json",
                  nlohmann::json{{"scanRequestPort", 0},
                                 {"sendPort", heldUpload.port()},
                                 {"statusPort", 0},
                                 {"bindAddress", "127.0.0.1"}}
                      .dump());
    auto program = installation.start();
    auto const operatorPort = program->operatorPort();
    ASSERT_TRUE(operatorPort) << program->log();
    EXPECT_TRUE(program->waitForLog(fmt::format(
        "tessal-webserver: Couldn't start https server on port {}. Error: bind: Address already in use",
        heldHttps.port())))
        << program->log();
    EXPECT_TRUE(program->waitForLog(fmt::format(
        "project-streamer: Couldn't start stream server on port {}. Error: bind: Address already in use",
        heldUpload.port())))
        << program->log();
    auto const statusPort = program->reportedPort("project-streamer: Started status server on port ");
    ASSERT_TRUE(statusPort) << program->log();
    EXPECT_TRUE(program->waitForLog("system: Started service project-streamer")) << program->log();

    using OstrelIot::Testing::request;
    EXPECT_TRUE(OstrelIot::Testing::Program::OperatorSession(*operatorPort)) << "the operator server serves over HTTP";
    EXPECT_EQ(request("GET", "http://127.0.0.1:" + std::to_string(*statusPort) + "/api/heartbeat").status, 200);
    EXPECT_EQ(containing(program->lines(), "Couldn't start service").size(), 0u) << program->log();

    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(10s), 0) << program->log();
}

// A login token handed out over TLS is "Secure", so that the browser never
// shows it over the plain HTTP the same host serves; over plain HTTP it
// cannot be. The operator login and the system password's login alike.
TEST(Program, ALoginTokenHandedOutOverTlsIsSecure) {
    Installation installation;
    auto const [certificate, key] = operatorHttps(installation, 0);
    systemStateHttps(installation, certificate, key);
    auto program = installation.start();
    auto const operatorHttp = program->operatorPort();
    auto const operatorHttps = program->reportedPort("tessal-webserver: Started https server on port ");
    auto const systemHttp = program->reportedPort("system: Started http server on port ");
    auto const systemHttps = program->reportedPort("system: Started https server on port ");
    ASSERT_TRUE(operatorHttp && operatorHttps && systemHttp && systemHttps) << program->log();

    using OstrelIot::Testing::HttpAnswer;
    using OstrelIot::Testing::request;
    // The admin's login on a new session of the operator server at `base`.
    auto const operatorLogin = [](std::string const& base) {
        auto const opened = request("POST", base + "/OpenSession", "{}");
        auto const outer = nlohmann::json::parse(opened.body, nullptr, false);
        if (!outer.is_object() || !outer["d"].is_string()) return opened;
        auto const session = nlohmann::json::parse(outer["d"].get<std::string>(), nullptr, false);
        if (!session.is_object() || !session["sessionId"].is_number_unsigned()) return opened;
        auto const id = std::to_string(session["sessionId"].get<std::uint64_t>());
        return request("POST", base + "/UserLogin?sessionId=" + id,
                       R"({"name": "admin", "password": "0DPiKuNIrrVmD8IUCuw1hQxNqZc="})");
    };
    auto const systemLogin = [](std::string const& base) {
        return request("POST", base + "/api/auth", R"({"password": "admin"})");
    };
    auto const passed = [](HttpAnswer const& answer) {
        return answer.status == 200 && answer.body.find(R"(\"errorCode\":0)") != std::string::npos;
    };
    struct Case {
        char const* what;
        std::function<HttpAnswer()> login;
        char const* cookie;
        bool secure;
    };
    auto const port = [](std::optional<std::uint16_t> found) { return std::to_string(found.value_or(0)); };
    std::vector<Case> const cases{
        {"operator login over HTTPS", [&] { return operatorLogin("https://127.0.0.1:" + port(operatorHttps)); },
         "ostrel-login=", true},
        {"operator login over HTTP", [&] { return operatorLogin("http://127.0.0.1:" + port(operatorHttp)); },
         "ostrel-login=", false},
        {"system password over HTTPS", [&] { return systemLogin("https://127.0.0.1:" + port(systemHttps)); },
         "ostrel-system-login=", true},
        {"system password over HTTP", [&] { return systemLogin("http://127.0.0.1:" + port(systemHttp)); },
         "ostrel-system-login=", false},
    };
    for (auto const& c : cases) {
        HttpAnswer answer;
        // User management holds the project's users a moment after the start.
        EXPECT_TRUE(OstrelIot::Testing::eventually(
            [&] {
                answer = c.login();
                return answer.status == 200 && (std::string(c.cookie) != "ostrel-login=" || passed(answer));
            },
            30s))
            << c.what << ": " << answer.head << answer.body;
        auto const cookie = answer.header("Set-Cookie").value_or("");
        EXPECT_TRUE(cookie.starts_with(c.cookie)) << c.what << ": " << answer.head;
        EXPECT_TRUE(cookie.find("; HttpOnly") != std::string::npos) << c.what << ": " << cookie;
        EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << c.what << ": " << cookie;
    }

    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(10s), 0) << program->log();
}

// A list file damaged to "[1, ...]" and the new files of writes that a power
// loss interrupted: the program starts, the first usable project is current,
// and only the writer's own leftovers go.
TEST(Program, StartsOverADamagedProjectListAndRemovesLeftoversOfInterruptedWrites) {
    Installation installation;
    writeTextFile(installation.projects / "projects.json", R"([1, null, "ExamplePlant"])");
    auto const project = installation.projects / "ExamplePlant";
    std::vector<fs::path> const leftovers{
        installation.userData / "configuration" / ".global-configuration.json.77-0.tmp",
        installation.projects / ".projects.json.77-1.tmp", project / ".TagsRuntime.json.77-2.tmp"};
    for (auto const& file : leftovers) writeTextFile(file, "{\"cut off");
    writeTextFile(project / "notes.tmp", "kept");

    auto program = installation.start();
    ASSERT_TRUE(program->waitForLog("system: Started service tessal-webserver")) << program->log();
    for (auto const& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(project / "notes.tmp"));
    EXPECT_EQ(containing(program->lines(), "system: Removed files of interrupted writes below ").size(), 2u)
        << program->log();
    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(10s), 0) << program->log();
}

namespace {

namespace Program = OstrelIot::Testing::Program;

// The program started on an installation, with the system-state server's
// port and an access token (both empty when it did not get that far).
struct Managed {
    std::unique_ptr<Program::RunningProgram> program;
    std::uint16_t port = 0;
    std::string authorization;

    static Managed start(Installation& installation, std::string const& name,
                         std::vector<std::string> const& environment = {}) {
        Managed started{installation.start({}, name, environment), 0, {}};
        if (!started.program->waitForLog("system: Started service tessal-webserver")) return started;
        started.port = started.program->reportedPort("system: Started http server on port ").value_or(0);
        auto const pair =
            Program::roundTrip(started.port, Program::httpRequest("POST", "/api/auth", R"({"password":"admin"})"), 30s);
        if (pair) {
            auto const tokens = nlohmann::json::parse(pair->body, nullptr, false);
            if (tokens.contains("accessToken"))
                started.authorization = "authorization: Bearer " + tokens["accessToken"].get<std::string>() + "\r\n";
        }
        return started;
    }
    // A switch or deletion restarts every service: on a loaded machine that
    // takes seconds.
    std::optional<Program::HttpAnswer> post(std::string const& path, std::string const& body) const {
        return Program::roundTrip(port, Program::httpRequest("POST", path, body, authorization), 60s);
    }
    nlohmann::json get(std::string const& path) const {
        auto const answer = Program::roundTrip(port, Program::httpRequest("GET", path, {}, authorization));
        return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
    }
};

}  // namespace

// The system-state server answers a project switch and a deletion only once
// they are on disk: the program killed the moment the answer has arrived
// starts again with the change made.
TEST(Program, ASwitchAndADeletionAnsweredSurviveAKillRightAfterTheAnswer) {
    Installation installation;
    fs::copy(installation.projects / "ExamplePlant", installation.projects / "P2", fs::copy_options::recursive);
    auto const projectList = [&] {
        return nlohmann::json::parse(readTextFile(installation.projects / "projects.json"), nullptr, false);
    };
    auto const killNow = [](Managed& started) {
        started.program->signal(SIGKILL);
        EXPECT_TRUE(started.program->waitForExit(10s).has_value());
    };

    auto first = Managed::start(installation, "first");
    ASSERT_FALSE(first.authorization.empty()) << first.program->log();
    auto const switched = first.post("/api/switchProject", R"({"name":"P2"})");
    killNow(first);
    ASSERT_TRUE(switched) << first.program->log();
    EXPECT_EQ(switched->status, 200) << Program::describe(switched);
    EXPECT_EQ(projectList(), nlohmann::json::array({"P2", "ExamplePlant"}));

    auto second = Managed::start(installation, "second");
    ASSERT_FALSE(second.authorization.empty()) << second.program->log();
    EXPECT_EQ(second.get("/api/project").value("name", ""), "P2") << second.program->log();
    auto const deleted = second.post("/api/project/delete", R"({"name":"ExamplePlant"})");
    killNow(second);
    ASSERT_TRUE(deleted) << second.program->log();
    EXPECT_EQ(deleted->status, 200) << Program::describe(deleted);
    EXPECT_FALSE(fs::exists(installation.projects / "ExamplePlant"));
    EXPECT_EQ(projectList(), nlohmann::json::array({"P2"}));

    auto third = Managed::start(installation, "third");
    ASSERT_FALSE(third.authorization.empty()) << third.program->log();
    EXPECT_EQ(third.get("/api/project").value("name", ""), "P2");
    auto const names = third.get("/api/projects");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"P2", "default"})) << names;
    third.program->signal(SIGTERM);
    EXPECT_EQ(third.program->waitForExit(30s), 0) << third.program->log();
}

// A switch to a project whose services cannot open their databases (the
// tests run as root, who may write anywhere: a file or a folder stands
// where the database's own is made) is not answered as done: 503 names the
// services that did not start, the service list shows them "failed" with
// their reason, and the log says so instead of "Started service". The next
// switch, with the way clear, starts them.
TEST(Program, ASwitchWhoseServicesCannotOpenTheirDatabasesNamesThemAndTheNextSwitchStartsThem) {
    Installation installation;
    fs::copy(installation.projects / "ExamplePlant", installation.projects / "P2", fs::copy_options::recursive);
    auto const databases = installation.databases / "P2";
    std::set<std::string> const withDatabases{"alert-notifier", "data-logger", "data-management"};
    struct Case {
        char const* what;
        std::function<void()> block;
        fs::path clear;  // removed to clear the way
        std::set<std::string> failing;
    };
    Case const cases[] = {
        {"a file where the project's database folder is made", [&] { writeTextFile(databases, "in the way"); },
         databases, withDatabases},
        {"a folder where the data logger's database file is made",
         [&] { fs::create_directories(databases / "data-logger.db" / "inside"); },
         databases / "data-logger.db",
         {"data-logger"}},
    };
    auto managed = Managed::start(installation, "switch");
    ASSERT_FALSE(managed.authorization.empty()) << managed.program->log();
    // How many lines of the part each service has in the log so far.
    auto const perService = [&](std::string const& part) {
        std::map<std::string, std::size_t> found;
        for (auto const& rest : containing(managed.program->lines(), part)) ++found[rest.substr(0, rest.find('.'))];
        return found;
    };
    std::string const started = "system: Started service ";
    std::string const failed = "system: Couldn't start service ";
    // Each named service's state in the service list, and its error.
    auto const states = [&] {
        std::map<std::string, std::pair<std::string, std::string>> found;
        for (auto const& service : managed.get("/api/services")) {
            auto const name = service.value("name", "");
            if (withDatabases.contains(name)) found[name] = {service.value("state", ""), service.value("error", "")};
        }
        return found;
    };

    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(databases);
        c.block();
        auto const startedBefore = perService(started);
        auto const failedBefore = perService(failed);
        auto const refused = managed.post("/api/switchProject", R"({"name":"P2"})");
        ASSERT_TRUE(refused) << managed.program->log();
        EXPECT_EQ(refused->status, 503) << Program::describe(refused);
        auto const answer = nlohmann::json::parse(refused->body, nullptr, false);
        std::set<std::string> named;
        ASSERT_TRUE(answer.is_object()) << refused->body;
        for (auto const& service : answer.value("servicesNotStarted", nlohmann::json::array())) {
            named.insert(service.value("name", ""));
            EXPECT_FALSE(service.value("error", "").empty()) << answer;
        }
        EXPECT_EQ(named, c.failing) << refused->body;
        EXPECT_EQ(managed.get("/api/project").value("name", ""), "P2");

        // The restart's lines are in the log once its last service has
        // started.
        EXPECT_TRUE(OstrelIot::Testing::eventually(
            [&] { return perService(started)["tessal-webserver"] > startedBefore.at("tessal-webserver"); }, 30s))
            << managed.program->log();
        auto const startedNow = perService(started);
        auto const failedNow = perService(failed);
        auto const seen = states();
        for (auto const& name : withDatabases) {
            SCOPED_TRACE(name);
            bool const fails = c.failing.contains(name);
            ASSERT_TRUE(seen.contains(name));
            EXPECT_EQ(seen.at(name).first, fails ? "failed" : "running");
            EXPECT_EQ(seen.at(name).second.empty(), !fails) << seen.at(name).second;
            auto const count = [&name](auto const& lines) {
                auto const found = lines.find(name);
                return found == lines.end() ? std::size_t{0} : found->second;
            };
            EXPECT_EQ(count(failedNow) - count(failedBefore), fails ? 1u : 0u) << managed.program->log();
            EXPECT_EQ(count(startedNow) - count(startedBefore), fails ? 0u : 1u) << managed.program->log();
        }

        fs::remove_all(c.clear);
        auto const switched = managed.post("/api/switchProject", R"({"name":"P2"})");
        ASSERT_TRUE(switched) << managed.program->log();
        EXPECT_EQ(switched->status, 200) << Program::describe(switched);
        for (auto const& [name, state] : states()) EXPECT_EQ(state.first, "running") << name;
        EXPECT_TRUE(fs::is_regular_file(databases / "data-logger.db"));
        // Back to the example, so that the next case blocks a project that
        // holds no database open.
        auto const back = managed.post("/api/switchProject", R"({"name":"ExamplePlant"})");
        ASSERT_TRUE(back) << managed.program->log();
        EXPECT_EQ(back->status, 200) << Program::describe(back);
    }
    managed.program->signal(SIGTERM);
    EXPECT_EQ(managed.program->waitForExit(30s), 0) << managed.program->log();
}

namespace {

// The program's open files below the folder (its descriptors' targets).
std::vector<std::string> openFilesBelow(Program::RunningProgram const& program, fs::path const& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(program.pid()) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        std::error_code readError;
        auto const target = fs::read_symlink(it->path(), readError).string();
        if (!readError && target.starts_with(folder.string() + "/")) found.push_back(target);
    }
    return found;
}

// What a deletion left in the folder under the names it gives (".<name>.<pid>-<n>.deleted").
std::vector<std::string> deletionLeftovers(fs::path const& folder) {
    std::vector<std::string> found;
    for (auto const& entry : fs::directory_iterator(folder)) {
        auto const name = entry.path().filename().string();
        if (name.starts_with('.') && name.ends_with(".deleted")) found.push_back(name);
    }
    return found;
}

std::set<std::string> projectNames(Managed const& managed) {
    auto const names = managed.get("/api/projects");
    return names.is_array() ? std::set<std::string>(names.begin(), names.end()) : std::set<std::string>{};
}

}  // namespace

// The running project is deleted by leaving it for the one the empty name
// selects: when that is itself ("default"), the deletion is refused with
// 409 before anything stops. Any other running project is left, and once the
// deletion is answered the program holds no file of its databases open.
TEST(Program, TheRunningDefaultIsNotDeletedAndADeletedRunningProjectKeepsNoDatabaseOpen) {
    Installation installation;
    fs::copy(installation.projects / "ExamplePlant", installation.projects / "P2", fs::copy_options::recursive);
    fs::copy(installation.projects / "ExamplePlant", installation.projects / "default", fs::copy_options::recursive);
    auto managed = Managed::start(installation, "delete-running");
    ASSERT_FALSE(managed.authorization.empty()) << managed.program->log();

    auto const unloaded = managed.post("/api/project/unload", "{}");
    ASSERT_TRUE(unloaded) << managed.program->log();
    EXPECT_EQ(unloaded->status, 200) << Program::describe(unloaded);
    ASSERT_EQ(managed.get("/api/project").value("name", ""), "default");
    auto const refused = managed.post("/api/project/delete", R"({"name":"default"})");
    ASSERT_TRUE(refused) << managed.program->log();
    EXPECT_EQ(refused->status, 409) << Program::describe(refused);
    EXPECT_NE(refused->body.find(R"(\"default\")"), std::string::npos) << refused->body;
    EXPECT_EQ(managed.get("/api/project").value("name", ""), "default");
    EXPECT_TRUE(fs::is_directory(installation.projects / "default" / "RorEdur"));
    EXPECT_TRUE(fs::is_regular_file(installation.databases / "default" / "data-logger.db"));

    auto const switched = managed.post("/api/switchProject", R"({"name":"P2"})");
    ASSERT_TRUE(switched) << managed.program->log();
    EXPECT_EQ(switched->status, 200) << Program::describe(switched);
    ASSERT_FALSE(openFilesBelow(*managed.program, installation.databases / "P2").empty());
    auto const deleted = managed.post("/api/project/delete", R"({"name":"P2"})");
    ASSERT_TRUE(deleted) << managed.program->log();
    EXPECT_EQ(deleted->status, 200) << Program::describe(deleted);
    EXPECT_EQ(managed.get("/api/project").value("name", ""), "default");
    EXPECT_FALSE(projectNames(managed).contains("P2"));
    EXPECT_EQ(openFilesBelow(*managed.program, installation.databases), 
              openFilesBelow(*managed.program, installation.databases / "default"))
        << "a file of the deleted project is held open";
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            return deletionLeftovers(installation.projects).empty() &&
                   deletionLeftovers(installation.databases).empty();
        },
        60s));
    EXPECT_FALSE(fs::exists(installation.projects / "P2"));
    EXPECT_FALSE(fs::exists(installation.databases / "P2"));
    managed.program->signal(SIGTERM);
    EXPECT_EQ(managed.program->waitForExit(30s), 0) << managed.program->log();
}

// A switch and a deletion of the same project asked for at once are judged
// in the order they take effect: whichever comes second finds the first
// made. The project is gone either way, no service runs on it and none of
// its files is held open; a switch that came second changed nothing.
TEST(Program, ASwitchRacingADeletionOfItsProjectIsJudgedInTheOrderTheyTakeEffect) {
    Installation installation;
    auto managed = Managed::start(installation, "race");
    ASSERT_FALSE(managed.authorization.empty()) << managed.program->log();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // From the example's own folder: the running project's files are
        // replaced while a copy walks them.
        fs::copy(OstrelIot::Testing::exampleProjectFolder(), installation.projects / "P2",
                 fs::copy_options::recursive);
        OstrelIot::Testing::pointExampleModbusConnectionsAt(installation.projects / "P2",
                                                            installation.modbusDevice.port());
        std::optional<Program::HttpAnswer> switched;
        std::thread switcher([&] { switched = managed.post("/api/switchProject", R"({"name":"P2"})"); });
        auto const deleted = managed.post("/api/project/delete", R"({"name":"P2"})");
        switcher.join();
        ASSERT_TRUE(switched && deleted) << managed.program->log();
        EXPECT_EQ(deleted->status, 200) << Program::describe(deleted);
        // 200: it came first; 400 or 404: the project was gone on arrival
        // or when its turn came.
        EXPECT_TRUE(switched->status == 200 || switched->status == 400 || switched->status == 404)
            << Program::describe(switched);
        auto const current = managed.get("/api/project").value("name", "");
        EXPECT_EQ(current, switched->status == 200 ? "default" : "ExamplePlant");
        EXPECT_FALSE(projectNames(managed).contains("P2"));
        EXPECT_FALSE(fs::exists(installation.projects / "P2"));
        EXPECT_TRUE(openFilesBelow(*managed.program, installation.databases / "P2").empty());
        auto const back = managed.post("/api/switchProject", R"({"name":"ExamplePlant"})");
        ASSERT_TRUE(back) << managed.program->log();
        EXPECT_EQ(back->status, 200) << Program::describe(back);
    }
    managed.program->signal(SIGTERM);
    EXPECT_EQ(managed.program->waitForExit(30s), 0) << managed.program->log();
}

// The running project's deletion killed at each of its steps: the start after
// finds it deleted whole (the project folder's rename is the step that
// deletes), with nothing of it left under any name, and runs on "default".
TEST(Program, ADeletionKilledAtAnyStepIsWholeAfterTheStart) {
    for (auto const* step : {"project-delete:project-folder-renamed", "project-delete:database-folder-renamed",
                             "project-delete:list-written", "project-delete:removal-begun"}) {
        SCOPED_TRACE(step);
        Installation installation;
        fs::copy(installation.projects / "ExamplePlant", installation.projects / "P2", fs::copy_options::recursive);
        {
            auto killed = Managed::start(installation, "killed", {std::string("OSTREL_KILL_AT=") + step});
            ASSERT_FALSE(killed.authorization.empty()) << killed.program->log();
            auto const switched = killed.post("/api/switchProject", R"({"name":"P2"})");
            ASSERT_TRUE(switched && switched->status == 200) << Program::describe(switched);
            ASSERT_TRUE(fs::is_regular_file(installation.databases / "P2" / "data-logger.db"));
            killed.post("/api/project/delete", R"({"name":"P2"})");
            EXPECT_EQ(killed.program->waitForExit(60s), 128 + SIGKILL) << killed.program->logTail();
        }
        auto after = Managed::start(installation, "after");
        ASSERT_FALSE(after.authorization.empty()) << after.program->log();
        EXPECT_EQ(after.get("/api/project").value("name", ""), "default");
        EXPECT_EQ(projectNames(after), (std::set<std::string>{"ExamplePlant", "default"}));
        EXPECT_FALSE(fs::exists(installation.projects / "P2"));
        EXPECT_FALSE(fs::exists(installation.databases / "P2"));
        EXPECT_EQ(deletionLeftovers(installation.projects), std::vector<std::string>{});
        EXPECT_EQ(deletionLeftovers(installation.databases), std::vector<std::string>{});
        after.program->signal(SIGTERM);
        EXPECT_EQ(after.program->waitForExit(30s), 0) << after.program->log();
    }
}

// A record table renamed with one of its columns, killed after the tables
// changed and before their definitions were stored: the start after finds
// the table and its definition as they were (one transaction) and makes the
// change whole.
TEST(Program, ARecordTableChangeKilledBeforeItsDefinitionIsStoredIsMadeWholeAtTheNextStart) {
    Installation installation;
    auto const database = installation.databases / "ExamplePlant" / "data-management.db";
    auto const sql = [&database](std::string const& query) {
        auto const result = OstrelIot::Testing::runCommand("sqlite3 " + OstrelIot::Testing::shellQuote(database.string()) +
                                                           " " + OstrelIot::Testing::shellQuote(query));
        auto output = result.output;
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    };
    std::string const settingsName = "SELECT name FROM DataManagementConfig WHERE id = 'af94dcd4-9b54-49b0-bcd8-784b463ad72a'";
    std::string const tables = "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'DmSettings%' ORDER BY name)";
    {
        auto first = installation.start({}, "first");
        ASSERT_TRUE(first->waitForLog("system: Started service data-management")) << first->logTail();
        EXPECT_EQ(first->stop(), 0) << first->logTail();
    }
    ASSERT_EQ(sql(settingsName), "Settings");
    sql("INSERT INTO DmSettings (Name, Machine) VALUES ('kept', 'M1')");
    auto const definitions = installation.projects / "ExamplePlant" / "DataManagementConfig.json";
    auto file = nlohmann::json::parse(readTextFile(definitions));
    for (auto& table : file["dataManagements"]) {
        if (table["name"] != "Settings") continue;
        table["name"] = "Settings2";
        table["tags"][0]["dbColumName"] = "Machine2";
    }
    writeTextFile(definitions, file.dump(4));

    auto killed = installation.startKilledAt("records:tables-changed");
    EXPECT_EQ(killed->waitForExit(60s), 128 + SIGKILL) << killed->logTail();
    EXPECT_EQ(sql(settingsName), "Settings");
    EXPECT_EQ(sql(tables), "DmSettings");
    EXPECT_EQ(sql("SELECT Machine FROM DmSettings WHERE Name = 'kept'"), "M1");

    auto after = installation.start({}, "after");
    ASSERT_TRUE(after->waitForLog("system: Started service data-management")) << after->logTail();
    EXPECT_EQ(after->stop(), 0) << after->logTail();
    EXPECT_EQ(sql(settingsName), "Settings2");
    EXPECT_EQ(sql(tables), "DmSettings2");
    EXPECT_EQ(sql("SELECT Machine2 FROM DmSettings2 WHERE Name = 'kept'"), "M1");
    EXPECT_EQ(after->log().find("could not adjust"), std::string::npos) << after->log();
}
