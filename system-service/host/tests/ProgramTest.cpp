// Starts the ostrel-iot program itself on a copy of the example project.
#include "ostrel/testing/Command.hpp"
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

namespace {

namespace fs = std::filesystem;

// One run of the program with its output (standard output and error) in a file.
class Program {
public:
    Program(std::vector<std::string> const& arguments, fs::path const& home, fs::path const& output) : output(output) {
        // Everything the child needs is made before fork: the test process
        // has threads, so the child may only call async-signal-safe functions.
        std::vector<std::string> storage{OSTREL_IOT_PROGRAM};
        storage.insert(storage.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment{"HOME=" + home.string()};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!std::string_view(*entry).starts_with("HOME=")) environment.emplace_back(*entry);
        }
        auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> result;
            for (auto& text : texts) result.push_back(text.data());
            result.push_back(nullptr);
            return result;
        };
        auto argv = pointers(storage);
        auto envp = pointers(environment);
        int const file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(file, STDOUT_FILENO);
            ::dup2(file, STDERR_FILENO);
            ::execve(OSTREL_IOT_PROGRAM, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(file);
    }
    ~Program() {
        if (!exitStatus) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    std::string log() const { return readTextFile(output); }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream stream(log());
        for (std::string line; std::getline(stream, line);) {
            result.push_back(line);
        }
        return result;
    }
    bool waitFor(std::string const& part, std::chrono::milliseconds timeout = 15s) const {
        auto const until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (log().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void signal(int number) const { ::kill(pid, number); }
    // The exit code, or nothing when the program did not end in time or was
    // ended by a signal.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s) {
        auto const until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exitStatus = status;
                return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    std::set<std::string> threadNames() const {
        std::set<std::string> names;
        for (auto const& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            auto name = readTextFile(task.path() / "comm");
            names.insert(name.substr(0, name.find('\n')));
        }
        return names;
    }

private:
    fs::path output;
    pid_t pid = -1;
    std::optional<int> exitStatus;
};

std::vector<std::string> const LOADED{
    "tag-cache",          "tag-definition-store", "project-streamer", "alert-notifier",  "driver-brimset-studio",
    "driver-brimset-web", "driver-cp8050",        "driver-modbus",    "driver-opcua",    "data-logger",
    "data-management",    "user-management",      "scripter",         "tessal-webserver"};
std::vector<std::string> const STARTED{"tag-cache",       "tag-definition-store", "project-streamer",
                                       "alert-notifier",  "data-logger",          "data-management",
                                       "user-management", "scripter",             "tessal-webserver"};
// The tag definition store's first announcement of the project's tags starts
// the drivers, after the other services.
std::vector<std::string> const DRIVERS{"driver-brimset-studio", "driver-brimset-web", "driver-cp8050",
                                       "driver-modbus", "driver-opcua"};

// Folders as an installation with the example project, and the system-state
// and operator web servers on ephemeral ports.
struct Installation {
    TempDirectory root;
    fs::path home = root / "home";
    fs::path userData = root / "u";
    fs::path projects = root / "p";
    fs::path databases = root / "d";

    Installation() {
        fs::create_directories(home);
        fs::copy(sourceDirectory() / "examples" / "projects", projects, fs::copy_options::recursive);
        writeTextFile(userData / "configuration" / "system-configuration.json", R"({"systemStateHttpPort": "0"})");
        writeTextFile(userData / "configuration" / "tessal-webserver-configuration.json", R"({"httpPort": 0})");
        writeTextFile(userData / "configuration" / "project-streamer-configuration.json",
                      R"({"scanRequestPort": 0, "sendPort": 0, "statusPort": 0, "bindAddress": "127.0.0.1"})");
    }
    std::vector<std::string> arguments() const {
        return {"-u", userData.string(), "-p", projects.string(), "-d", databases.string()};
    }
    std::unique_ptr<Program> start(std::vector<std::string> const& extra = {}, std::string const& name = "run") {
        auto args = arguments();
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Program>(args, home, root / (name + ".log"));
    }
};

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
        ASSERT_TRUE(program->waitFor("system: Started service driver-opcua")) << program->log();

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
    ASSERT_TRUE(program->waitFor("TESSAL-WEB ES 6.4.5.0 start", 10s));
    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(10s), 0) << program->log();
    auto const lines = program->lines();
    EXPECT_NE(lines.back().find("TESSAL-WEB ES 6.4.5.0 stop"), std::string::npos) << program->log();
    EXPECT_EQ(containing(lines, "system: Started service ").size(), containing(lines, "system: Stopped service ").size())
        << program->log();
}

TEST(Program, SystemStateServerAnswersOverHttpAndHttpsAndSwitchesProjects) {
    using OstrelIot::Testing::runCommand;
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
    ASSERT_TRUE(program->waitFor("system: Started service tessal-webserver")) << program->log();
    auto const lines = program->lines();
    auto const http = containing(lines, "system: Started http server on port ");
    auto const https = containing(lines, "system: Started https server on port ");
    ASSERT_EQ(http.size(), 1u) << program->log();
    ASSERT_EQ(https.size(), 1u) << program->log();

    auto curl = [](std::string const& arguments) { return runCommand("curl -sS -k --max-time 10 " + arguments).output; };
    auto const httpUrl = "http://127.0.0.1:" + http.front();
    auto const version = curl(httpUrl + "/api/version");
    EXPECT_NE(version.find(R"("version":"6.4.5.0")"), std::string::npos) << version;
    EXPECT_EQ(curl("https://127.0.0.1:" + https.front() + "/api/version"), version);
    // The management front end installed with the program.
    EXPECT_NE(curl(httpUrl + "/").find("<title>ostrel-iot device management</title>"), std::string::npos);

    // The factory password, then a project switch carried out by the host.
    auto const pair = nlohmann::json::parse(curl("-X POST --data-binary '{\"password\":\"admin\"}' " + httpUrl + "/api/auth"),
                                            nullptr, false);
    ASSERT_TRUE(pair.contains("accessToken")) << pair;
    auto const authorization = "-H 'authorization: Bearer " + pair["accessToken"].get<std::string>() + "' ";
    EXPECT_NE(curl(authorization + httpUrl + "/api/projects").find("\"ExamplePlant\""), std::string::npos);
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -X POST --data-binary '{\"name\":\"ExamplePlant\"}' " +
                   authorization + httpUrl + "/api/switchProject"),
              "200");
    ASSERT_TRUE(program->waitFor("system: Will restart services")) << program->log();
    auto restarted = [&] { return containing(program->lines(), "system: Started service tessal-webserver").size() == 2; };
    for (int i = 0; i < 1000 && !restarted(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(restarted()) << program->log();
    auto const state = nlohmann::json::parse(curl(authorization + httpUrl + "/api/project"), nullptr, false);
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
    std::vector<fs::path> const leftovers{installation.userData / "configuration" / ".global-configuration.json.77-0.tmp",
                                          installation.projects / ".projects.json.77-1.tmp",
                                          project / ".TagsRuntime.json.77-2.tmp"};
    for (auto const& file : leftovers) writeTextFile(file, "{\"cut off");
    writeTextFile(project / "notes.tmp", "kept");

    auto program = installation.start();
    ASSERT_TRUE(program->waitFor("system: Started service tessal-webserver")) << program->log();
    for (auto const& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(project / "notes.tmp"));
    EXPECT_EQ(containing(program->lines(), "system: Removed files of interrupted writes below ").size(), 2u)
        << program->log();
    program->signal(SIGTERM);
    EXPECT_EQ(program->waitForExit(10s), 0) << program->log();
}
