// Starts the ostrel-iot program itself on a copy of the example project.
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"
#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/testing/TestCertificate.hpp"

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
#include <optional>
#include <set>
#include <sstream>
#include <thread>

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
    writeTextFile(installation.userData / "configuration" / "system-configuration.json",
                  nlohmann::json{{"systemStateHttpPort", "0"},
                                 {"systemStateHttpsEnabled", true},
                                 {"systemStateHttpsPort", "0"},
                                 {"systemStateHttpsCert", certificate.string()},
                                 {"systemStateHttpsCertKey", key.string()}}
                      .dump());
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

// The system-state server answers a project switch and a deletion only once
// they are on disk: the program killed the moment the answer has arrived
// starts again with the change made.
TEST(Program, ASwitchAndADeletionAnsweredSurviveAKillRightAfterTheAnswer) {
    namespace Program = OstrelIot::Testing::Program;
    Installation installation;
    fs::copy(installation.projects / "ExamplePlant", installation.projects / "P2", fs::copy_options::recursive);
    auto const projectList = [&] {
        return nlohmann::json::parse(readTextFile(installation.projects / "projects.json"), nullptr, false);
    };
    // The program started on the installation, with the system-state server's
    // port and an access token.
    struct Started {
        std::unique_ptr<Program::RunningProgram> program;
        std::uint16_t port = 0;
        std::string authorization;
    };
    auto const start = [&](std::string const& name) {
        Started started{installation.start({}, name), 0, {}};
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
    };
    auto const post = [](Started const& started, std::string const& path, std::string const& body) {
        return Program::roundTrip(started.port, Program::httpRequest("POST", path, body, started.authorization), 30s);
    };
    auto const get = [](Started const& started, std::string const& path) {
        auto const answer =
            Program::roundTrip(started.port, Program::httpRequest("GET", path, {}, started.authorization));
        return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
    };
    auto const killNow = [](Started& started) {
        started.program->signal(SIGKILL);
        EXPECT_TRUE(started.program->waitForExit(10s).has_value());
    };

    auto first = start("first");
    ASSERT_FALSE(first.authorization.empty()) << first.program->log();
    auto const switched = post(first, "/api/switchProject", R"({"name":"P2"})");
    killNow(first);
    ASSERT_TRUE(switched) << first.program->log();
    EXPECT_EQ(switched->status, 200) << Program::describe(switched);
    EXPECT_EQ(projectList(), nlohmann::json::array({"P2", "ExamplePlant"}));

    auto second = start("second");
    ASSERT_FALSE(second.authorization.empty()) << second.program->log();
    EXPECT_EQ(get(second, "/api/project").value("name", ""), "P2") << second.program->log();
    auto const deleted = post(second, "/api/project/delete", R"({"name":"ExamplePlant"})");
    killNow(second);
    ASSERT_TRUE(deleted) << second.program->log();
    EXPECT_EQ(deleted->status, 200) << Program::describe(deleted);
    EXPECT_FALSE(fs::exists(installation.projects / "ExamplePlant"));
    EXPECT_EQ(projectList(), nlohmann::json::array({"P2"}));

    auto third = start("third");
    ASSERT_FALSE(third.authorization.empty()) << third.program->log();
    EXPECT_EQ(get(third, "/api/project").value("name", ""), "P2");
    auto const names = get(third, "/api/projects");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"P2", "default"})) << names;
    third.program->signal(SIGTERM);
    EXPECT_EQ(third.program->waitForExit(30s), 0) << third.program->log();
}
