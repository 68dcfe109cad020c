// The project streamer as a service: discovery, upload and status API on
// loopback, driven by the engineering tool's test client.
#include "StreamerTestFixture.hpp"
#include "ostrel/testing/Eventually.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

using namespace OstrelIot;
using namespace OstrelIot::ProjectStreamer::Testing;
using nlohmann::json;

namespace {

std::string hex(std::string_view bytes) {
    std::string text;
    for (unsigned char const c : bytes) text += fmt::format("{:02x}", c);
    return text;
}

std::string unhex(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

// A socket of the kind given, bound to a loopback port the system chose.
struct BoundSocket {
    int fd;
    std::uint16_t port = 0;
    explicit BoundSocket(int type) : fd(::socket(AF_INET, type, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        if (type == SOCK_STREAM) ::listen(fd, 1);
        socklen_t length = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~BoundSocket() { ::close(fd); }
};

// The local addresses (as the kernel's table writes them: "0100007F" is
// 127.0.0.1, "00000000" any IPv4 address, 32 digits an IPv6 one) of the
// sockets of a table ("/proc/net/udp", ".../tcp", ".../tcp6") that listen on
// the port (TCP state 0A, unconnected UDP 07): the client sockets of other
// tests running beside this one may use the same port number on other
// addresses.
std::set<std::string> boundAddresses(std::string const& table, std::uint16_t port) {
    std::string const listening = table.find("udp") != std::string::npos ? "07" : "0A";
    std::set<std::string> addresses;
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // column titles
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        auto const colon = local.rfind(':');
        if (state == listening && colon != std::string::npos &&
            std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
            addresses.insert(local.substr(0, colon));
        }
    }
    return addresses;
}

// Makes a folder refuse every change of its entries (no file made, renamed
// or removed in it, nor the folder itself renamed) until the scope ends: as
// root, whom permissions do not stop, through the file system's immutable
// flag, otherwise by taking its write permission.
class LockedFolder {
public:
    explicit LockedFolder(fs::path folder) : folder(std::move(folder)) {
        if (::geteuid() == 0) {
            immutable(true);
        } else {
            fs::permissions(this->folder, fs::perms::owner_write, fs::perm_options::remove);
        }
        std::ofstream probe(this->folder / "probe");
        locked = !probe.is_open();
    }
    ~LockedFolder() {
        if (::geteuid() == 0) {
            immutable(false);
        } else {
            fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
        }
    }
    LockedFolder(LockedFolder const&) = delete;
    LockedFolder& operator=(LockedFolder const&) = delete;

    bool locked = false;

private:
    void immutable(bool on) const {
        int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }

    fs::path folder;
};

}  // namespace

TEST_F(StreamerTest, AnswersOnlyTheScanRequestWithHostNameBannerAndClock) {
    std::string const request = "TWSCAN";
    struct Case {
        std::string datagram;
        bool answered;
    };
    std::vector<Case> const cases{
        {request, true},
        {request + std::string(1, '\0') + "junk", true},
        {request + std::string(1, '\0') + std::string(1993, 'x'), true},  // 2000 bytes, cut to 1024
        {request + "\n", false},
        {"twscan", false},
        {"TWSCA", false},
        {"", false},
    };
    std::vector<std::string> arguments{"scan", "127.0.0.1", std::to_string(scanPort)};
    for (auto const& each : cases) arguments.push_back(hex(each.datagram));
    auto const before = std::time(nullptr);
    auto const output = runTool(arguments);
    ASSERT_EQ(output.lines.size(), cases.size()) << ::testing::PrintToString(output.lines);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(hex(cases[i].datagram.substr(0, 16)));
        auto const& line = output.lines[i];
        if (!cases[i].answered) {
            EXPECT_EQ(line, "noreply");
            continue;
        }
        ASSERT_EQ(line.rfind("reply 1028 ", 0), 0u) << line;
        auto const reply = unhex(line.substr(11));
        ASSERT_EQ(reply.size(), 1028u);
        auto const name = hostName();
        EXPECT_EQ(reply.substr(0, name.size()), name);
        EXPECT_EQ(reply.substr(name.size(), 265 - name.size()), std::string(265 - name.size(), '\0'));
        std::string const banner = "TESSAL-WEB Embedded Systems v. 6.4.5.0";
        EXPECT_EQ(reply.substr(265, banner.size()), banner);
        EXPECT_EQ(reply.substr(265 + banner.size(), 1024 - 265 - banner.size()),
                  std::string(1024 - 265 - banner.size(), '\0'));
        std::uint32_t clock = 0;
        for (int b = 3; b >= 0; --b) clock = (clock << 8) | static_cast<unsigned char>(reply[1024 + b]);
        EXPECT_GE(clock, static_cast<std::uint32_t>(before));
        EXPECT_LE(clock, static_cast<std::uint32_t>(std::time(nullptr)));
    }
}

TEST_F(StreamerTest, InstallsAnUploadedProjectAndFollowsTheHostsRestart) {
    EXPECT_EQ(projectState(), 7);
    // Left by an upload that the end of the process cut short.
    writeTextFile(transfer / "stray.txt", "from before");
    auto const output = upload(streamPort, json::array({textFile("RorEdur\\config.js", configJs("New")),
                                                        textFile("RorEdur/index.htm", "<html>new</html>"),
                                                        textFile("Tags.json", R"([{"id": "1_A"}])", true)}));
    EXPECT_EQ(output.value("acks"), "3");
    EXPECT_EQ(filesBelow(projects / "New"), (std::map<std::string, std::string>{
                                                {"RorEdur/config.js", configJs("New")},
                                                {"RorEdur/index.htm", "<html>new</html>"},
                                                {"Tags.json", R"([{"id": "1_A"}])"},
                                            }));
    EXPECT_FALSE(fs::exists(transfer));
    EXPECT_EQ(switches(), std::vector<std::string>{"New"});
    // The name comes from the upload: quoted, so that it cannot forge a line.
    EXPECT_TRUE(log.contains(R"(project-streamer: Got new project: "New")")) << log.dump();
    EXPECT_TRUE(log.contains(R"(project-streamer: streaming transfer done for "New")")) << log.dump();

    auto restartStatus = [this](int status) {
        std::dynamic_pointer_cast<ISystemRestartStatusHandler>(service)->systemRestartStatusChanged(
            static_cast<SystemRestartStatus>(status));
    };
    std::vector<int> states{projectState()};
    for (int const status : {0, 1, 2, 3}) {
        restartStatus(status);
        states.push_back(projectState());
    }
    // Status 3 is none the host sends: it changes nothing.
    EXPECT_EQ(states, (std::vector<int>{1, 2, 4, 7, 7}));
}

// No restart follows a switch the host refuses: the state must not stay at
// "project received" for ever, and the log says why.
TEST_F(StreamerTest, ASwitchTheHostRefusesIsReportedAndTheStateIsReadyAgain) {
    journal->refuseSwitches("Read-only file system");
    upload(streamPort, json::array({textFile("RorEdur/config.js", configJs("New"), true)}));

    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            return log.contains(R"(project-streamer: Upload failed, project "New" was installed but not started: )"
                                R"(Couldn't switch to project "New": Read-only file system)");
        },
        std::chrono::seconds(30)))
        << log.dump();
    EXPECT_EQ(projectState(), 7);
    EXPECT_EQ(filesBelow(projects / "New"),
              (std::map<std::string, std::string>{{"RorEdur/config.js", configJs("New")}}));
    EXPECT_EQ(switches(), std::vector<std::string>{"New"});
}

TEST_F(StreamerTest, AssemblesFilesHoweverTheStreamIsCut) {
    auto const config = textFile("RorEdur/config.js", configJs("New"));
    auto splitHeader = [](json file) {
        file["split"] = {100, 100, 70};
        return file;
    };
    auto waitingForAck = [](json file) {
        file["waitAck"] = true;
        return file;
    };
    std::map<std::string, std::string> const expected{
        {"RorEdur/config.js", configJs("New")}, {"a/b.txt", "content of b"}, {"empty.txt", ""}};
    struct Case {
        std::string name;
        json plan;
    };
    std::vector<Case> const cases{
        {"header in pieces of 100, 100 and 70",
         {splitHeader(config), splitHeader(textFile("a/b.txt", "content of b")),
          splitHeader(textFile("empty.txt", "", true))}},
        {"one write holds a file's end and the next headers",
         {json{{"join", {config, textFile("a/b.txt", "content of b"), textFile("empty.txt", "", true)}}}}},
        {"content sent only after the acknowledgement",
         {waitingForAck(config), waitingForAck(textFile("a/b.txt", "content of b")),
          waitingForAck(textFile("empty.txt", "", true))}},
        {"a file without name is acknowledged and dropped",
         {config, textFile("", "dropped"), textFile("a/b.txt", "content of b"), textFile("empty.txt", "", true)}},
    };
    std::size_t uploaded = 0;
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove_all(projects / "New");
        auto const output = upload(streamPort, each.plan);
        EXPECT_EQ(output.value("acks"), std::to_string(each.plan.size() == 1 ? 3 : each.plan.size()));
        EXPECT_EQ(filesBelow(projects / "New"), expected);
        EXPECT_FALSE(fs::exists(transfer));
        // The switch to the installed project follows the last answer: the
        // next case's removal must not come before it.
        ++uploaded;
        EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return switches().size() >= uploaded; }));
    }
    EXPECT_EQ(switches(), std::vector<std::string>(cases.size(), "New"));
}

TEST_F(StreamerTest, InstallsTwoProjectsOfOneConnectionAndReplacesAProjectWhole) {
    auto const output =
        upload(streamPort,
               json::array({textFile("RorEdur/config.js", configJs("First")),
                            json{{"file", "big.bin"}, {"size", 3 * 1024 * 1024 + 7}, {"fill", 65}, {"flag", 2}},
                            textFile("Tags.json", "[]", true), textFile("RorEdur/config.js", configJs("Old"), true)}));
    EXPECT_EQ(output.value("acks"), "4");
    auto const first = filesBelow(projects / "First");
    EXPECT_EQ(first.at("big.bin"), std::string(3 * 1024 * 1024 + 7, 'A'));
    EXPECT_EQ(first.size(), 3u);
    // The old project's other files are gone: a project is replaced, not merged.
    EXPECT_EQ(filesBelow(projects / "Old"),
              (std::map<std::string, std::string>{{"RorEdur/config.js", configJs("Old")}}));
    EXPECT_EQ(switches(), (std::vector<std::string>{"First", "Old"}));
    EXPECT_FALSE(fs::exists(projects / ".incoming" / "Old"));
}

TEST_F(StreamerTest, AFailedUploadInstallsNothingAndLeavesThePreviousProject) {
    auto const escape = home.path() / "escaped.txt";
    auto const config = textFile("RorEdur/config.js", configJs("Old") + "// new\n");
    struct Case {
        std::string name;
        json plan;
    };
    std::vector<Case> const cases{
        {"a name that climbs out", {config, textFile("RorEdur/../../../../escaped.txt", "x", true)}},
        {"an absolute name", {config, textFile(escape.string(), "x", true)}},
        {"a backslash-absolute name", {config, textFile("\\" + escape.relative_path().string(), "x", true)}},
        {"the connection drops mid-file",
         {config, json{{"file", "Tags.json"}, {"text", "[1, 2, 3]"}, {"contentBytes", 4}, {"last", true}}}},
        {"the connection drops mid-header",
         {config, json{{"file", "Tags.json"}, {"text", "[]"}, {"headerBytes", 100}}}},
        {"a file that cannot be written (its path is a folder)",
         {config, textFile("RorEdur/x/y.txt", "y"), textFile("RorEdur/x", "cannot be a file", true)}},
        {"a size that cannot fit on the disk",
         {config, json{{"file", "huge.bin"}, {"size", UINT64_MAX}, {"contentBytes", 0}, {"last", true}}}},
        {"a project name that is no folder name", {textFile("RorEdur/config.js", configJs(".."), true)}},
        {"a project name that holds a separator", {textFile("RorEdur/config.js", configJs("a/b"), true)}},
        {"the name of the folder where uploads become projects",
         {textFile("RorEdur/config.js", configJs(".incoming"), true)}},
        {"the name of the project list", {textFile("RorEdur/config.js", configJs("projects.json"), true)}},
        {"a hidden name", {textFile("RorEdur/config.js", configJs(".hidden"), true)}},
        {"the name of a temporary copy of the project list",
         {textFile("RorEdur/config.js", configJs(".projects.json.1-1.tmp"), true)}},
        {"the name of a folder that is no project", {textFile("RorEdur/config.js", configJs("Stranger"), true)}},
        {"the name of a file that is no project", {textFile("RorEdur/config.js", configJs("notes.txt"), true)}},
        {"a configuration that names no project", {textFile("RorEdur/config.js", "var config = {};\n", true)}},
        // Files of a project, but not a project folder at the top: nothing
        // would be installed, and the current project must not restart as
        // if one had arrived.
        {"a project below a folder of its own",
         {textFile("Up1/Tags.json", "[]"), textFile("Up1/RorEdur/config.js", configJs("Old")),
          textFile("Up1/RorEdur/index.htm", "<html>new</html>", true)}},
        {"files without a project configuration", {textFile("Tags.json", R"(["not installed"])", true)}},
        // Written by a tool in Latin-1: the project list and every JSON
        // answer hold UTF-8 only, so the project could never be switched to.
        {"a project name that is not UTF-8",
         {hexFile("RorEdur/config.js",
                  configJs("Gr\xf6\xdf"
                           "e"),
                  true)}},
    };
    // What the projects folder holds besides projects must stay as it is.
    writeTextFile(projects / "Stranger" / "own.txt", "not a project");
    writeTextFile(projects / "notes.txt", "a file");
    auto const list = readTextFile(projects / "projects.json");
    auto const before = filesBelow(projects / "Old");
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        log.clear();
        upload(streamPort, each.plan);
        // The server removes what the upload left when it sees the
        // connection end, which may be after the client has gone.
        EXPECT_TRUE(OstrelIot::Testing::eventually(
            [&] { return log.contains("project-streamer: Upload failed, nothing was installed"); },
            std::chrono::seconds(30)))
            << log.dump();
        EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return !fs::exists(transfer); }, std::chrono::seconds(30)));
        EXPECT_EQ(filesBelow(projects / "Old"), before);
        EXPECT_FALSE(fs::exists(escape));
        EXPECT_EQ(projectState(), 7);
        EXPECT_EQ(readTextFile(projects / "projects.json"), list);
        EXPECT_EQ(filesBelow(projects / "Stranger"),
                  (std::map<std::string, std::string>{{"own.txt", "not a project"}}));
        EXPECT_EQ(readTextFile(projects / "notes.txt"), "a file");
    }
    EXPECT_EQ(switches(), std::vector<std::string>{});
    EXPECT_EQ(filesBelow(projects).size(), before.size() + 3);  // projects.json, Stranger/own.txt, notes.txt

    // A refused name is shown quoted, its control characters escaped: a
    // terminal showing the log takes no orders from an upload.
    log.clear();
    upload(streamPort, json::array({textFile("RorEdur/config.js", configJs("a/b\"\x1b[2J"), true)}));
    EXPECT_TRUE(log.contains(R"(Upload failed, nothing was installed: Couldn't install project "a/b\"\x1b[2J")"))
        << log.dump();
    EXPECT_FALSE(log.contains("\x1b")) << log.dump();

    // The device takes the next upload as if nothing had happened.
    upload(streamPort, json::array({textFile("RorEdur/config.js", configJs("New"), true)}));
    EXPECT_EQ(projectState(), 1);
    EXPECT_EQ(switches(), std::vector<std::string>{"New"});
}

TEST_F(StreamerTest, StatusApiAnswersItsRoutesAndChecksTheSystemPassword) {
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        std::string answer;
    };
    std::vector<Case> const cases{
        {"GET", "/api/heartbeat", "", "200 "},
        {"GET", "/api/heartbeat/", "", "200 "},
        {"GET", "/api/heartbeat?x=1", "", "200 "},
        {"GET", "/api/heartbeatx", "", "404 there is no such route"},
        {"GET", "/API/heartbeat", "", "404 there is no such route"},
        {"POST", "/api/heartbeat", "", "404 there is no such route"},
        {"GET", "/api/authenticate", "", "404 there is no such route"},
        {"GET", "/api/projectStates", "", R"(200 {"projectState":7})"},
        {"POST", "/api/authenticate", R"({"password": "secret", "more": 1})", "200 "},
        {"POST", "/api/authenticate/", R"({"password": "secret"})", "200 "},
        {"POST", "/api/authenticate", R"({"password": "Secret"})", "401 "},
        {"POST", "/api/authenticate", R"({"password": ""})", "401 "},
        {"POST", "/api/authenticate", "{}", "400 "},
        {"POST", "/api/authenticate", R"({"password": 5})", "400 "},
        {"POST", "/api/authenticate", "", "400 "},
        {"POST", "/api/authenticate", "[1]", "400 "},
    };
    for (auto const& each : cases) {
        EXPECT_EQ(http(each.method, each.path, each.body), each.answer)
            << each.method << " " << each.path << " " << each.body;
    }

    // A changed digest holds with the next request.
    setPassword("changed");
    EXPECT_EQ(http("POST", "/api/authenticate", R"({"password": "secret"})"), "401 ");
    EXPECT_EQ(http("POST", "/api/authenticate", R"({"password": "changed"})"), "200 ");
}

// The status API reads the global configuration as the system-state server
// does, with its defaults: a file without "passwordHash", or no file at
// all, holds the factory password "admin" at both.
TEST_F(StreamerTest, TheFactoryPasswordHoldsWhereTheGlobalConfigurationHasNoDigest) {
    auto const file = userData / "configuration" / "global-configuration.json";
    for (bool withFile : {true, false}) {
        SCOPED_TRACE(withFile ? "a file without the digest" : "no file");
        if (withFile) {
            writeTextFile(file, R"({"logLevel": "info"})");
        } else {
            std::filesystem::remove(file);
        }
        EXPECT_EQ(http("POST", "/api/authenticate", R"({"password": "admin"})"), "200 ");
        EXPECT_EQ(http("POST", "/api/authenticate", R"({"password": "secret"})"), "401 ");
        EXPECT_FALSE(std::filesystem::exists(file) && !withFile) << "the check writes nothing";
    }
}

TEST_F(StreamerTest, PasswordChecksCountOnTheHostsThrottleOfTheSystemPassword) {
    for (int guess = 1; guess <= 4; ++guess) {
        EXPECT_EQ(http("POST", "/api/authenticate", R"({"password": "guess"})"), "401 ") << guess;
    }
    // The fifth failure, at another server of the same password, shuts the
    // address out here as well: before its password is even looked at.
    broker->getSystemStateWebserverService()->getSystemPasswordThrottle()->admit("127.0.0.1");
    EXPECT_EQ(http("POST", "/api/authenticate", R"({"password": "secret"})"), "429 ");
    EXPECT_EQ(http("POST", "/api/authenticate", "not even JSON"), "429 ");
    // The rest of the API answers as before.
    EXPECT_EQ(http("GET", "/api/heartbeat"), "200 ");
}

TEST_F(StreamerTest, AllThreeServersListenOnTheBindAddressOnly) {
    std::string const loopback = "0100007F";
    EXPECT_EQ(boundAddresses("/proc/net/udp", scanPort), std::set<std::string>{loopback});
    for (auto const port : {streamPort, statusPort}) {
        EXPECT_EQ(boundAddresses("/proc/net/tcp", port), std::set<std::string>{loopback}) << port;
        EXPECT_EQ(boundAddresses("/proc/net/tcp6", port), std::set<std::string>{}) << port;
    }
}

TEST_F(StreamerTest, ReportsItsConfiguration) {
    EXPECT_EQ(service->defaultConfig(),
              (ConfigurationMap{{"scanRequestPort", TagValue(16800)}, {"sendPort", TagValue(16810)}}));
    EXPECT_EQ(service->currentConfig(), loopbackConfiguration());
    service->stop();
    EXPECT_FALSE(service->started());
    EXPECT_EQ(service->currentConfig(), ConfigurationMap{});
}

// A port another program holds leaves out only the server that wanted it,
// with a line that names the port; the others serve, and give their ports
// back when the service stops.
TEST(StreamerStart, AnUploadPortInUseLeavesDiscoveryAndStatusRunning) {
    OstrelIot::Testing::TempHome home;
    OstrelIot::Testing::LogCapture log;
    BoundSocket const taken(SOCK_STREAM);
    std::uint16_t scanPort = 0;
    {
        BoundSocket const probe(SOCK_DGRAM);
        scanPort = probe.port;
    }
    auto configuration = loopbackConfiguration();
    configuration["scanRequestPort"] = TagValue(scanPort);
    configuration["sendPort"] = TagValue(taken.port);
    auto const service = OstrelIot::ProjectStreamer::Service::create();
    service->start(configuration);
    ASSERT_TRUE(service->started()) << log.dump();
    EXPECT_TRUE(log.contains(fmt::format("project-streamer: Couldn't start stream server on port {}. Error: bind: ",
                                         taken.port)))
        << log.dump();
    EXPECT_EQ(runTool({"scan", "127.0.0.1", std::to_string(scanPort), hex("TWSCAN")}).lines.at(0).substr(0, 10),
              "reply 1028");
    auto const statusPort = portFromLog(log, "project-streamer: Started status server on port ");
    EXPECT_NE(statusPort, 0);
    service->stop();

    BoundSocket const again(SOCK_DGRAM);  // binds port 0; now the freed one
    int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(scanPort);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << "discovery port still held";
    ::close(fd);

    // A later start works.
    configuration["sendPort"] = TagValue(0);
    service->start(configuration);
    EXPECT_TRUE(service->started()) << log.dump();
    service->stop();
}

TEST(StreamerStart, AStatusPortInUseLeavesDiscoveryAndUploadRunning) {
    OstrelIot::Testing::TempHome home;
    OstrelIot::Testing::LogCapture log;
    BoundSocket const taken(SOCK_STREAM);
    auto configuration = loopbackConfiguration();
    configuration["statusPort"] = TagValue(taken.port);
    auto const service = OstrelIot::ProjectStreamer::Service::create();
    service->start(configuration);
    ASSERT_TRUE(service->started()) << log.dump();
    EXPECT_TRUE(
        log.contains(fmt::format("project-streamer: Couldn't start status server on port {}. Error: ", taken.port)))
        << log.dump();
    auto const scanPort = portFromLog(log, "project-streamer: Started scan server on port ");
    EXPECT_EQ(runTool({"scan", "127.0.0.1", std::to_string(scanPort), hex("TWSCAN")}).lines.at(0).substr(0, 10),
              "reply 1028");
    service->stop();
}

TEST_F(StreamerTest, ANewConnectionTakesOverFromAnUnfinishedOne) {
    OstrelIot::Testing::TempDirectory folder;
    writeTextFile(folder / "stale.json",
                  json::array({textFile("RorEdur/config.js", configJs("New")),
                               json{{"file", "stale.txt"}, {"text", "from the first connection"}, {"contentBytes", 5}},
                               json{{"waitClose", true}}})
                      .dump());
    OstrelIot::Testing::ChildProcess stale(
        {"python3",
         (OstrelIot::Testing::sourceDirectory() / "testing" / "project-streamer" / "engineering-tool.py").string(),
         "upload", "127.0.0.1", std::to_string(streamPort), (folder / "stale.json").string()});
    ASSERT_TRUE(stale.waitForLine("sent", std::chrono::seconds(60)));

    upload(streamPort,
           json::array({textFile("RorEdur/config.js", configJs("New")), textFile("fresh.txt", "fresh", true)}));
    // The first connection was ended, and none of its bytes joined the project.
    EXPECT_TRUE(stale.waitForLine("closed-by-device", std::chrono::seconds(60)));
    EXPECT_EQ(filesBelow(projects / "New"),
              (std::map<std::string, std::string>{{"RorEdur/config.js", configJs("New")}, {"fresh.txt", "fresh"}}));
    EXPECT_EQ(switches(), std::vector<std::string>{"New"});
    EXPECT_EQ(projectState(), 1);
    EXPECT_TRUE(log.contains("project-streamer: A new upload connection replaces the one before")) << log.dump();
}

// What an earlier connection left in the transfer folder must never join
// the next project: a folder that can be neither renamed aside nor emptied
// fails the upload, and once it can be emptied the next one installs
// without those files.
TEST_F(StreamerTest, AnUploadFailsWhileTheTransferFolderCannotBeEmptied) {
    writeTextFile(transfer / "stale.txt", "from an earlier connection");
    auto const plan =
        json::array({textFile("RorEdur/config.js", configJs("New")), textFile("fresh.txt", "fresh", true)});
    {
        LockedFolder const lock(transfer);
        if (!lock.locked) GTEST_SKIP() << "this file system cannot lock a folder";
        log.clear();
        upload(streamPort, plan);
        EXPECT_TRUE(
            log.waitFor("project-streamer: Upload failed, nothing was installed: Couldn't empty the transfer folder"))
            << log.dump();
        EXPECT_EQ(switches(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(projects / "New"));
        EXPECT_EQ(readTextFile(transfer / "stale.txt"), "from an earlier connection");
    }
    upload(streamPort, plan);
    EXPECT_EQ(switches(), std::vector<std::string>{"New"});
    EXPECT_EQ(filesBelow(projects / "New"),
              (std::map<std::string, std::string>{{"RorEdur/config.js", configJs("New")}, {"fresh.txt", "fresh"}}));
}

TEST_F(StreamerTest, AnUploadConnectionThatStaysSilentIsClosedAndItsFilesRemoved) {
    service->stop();
    auto configuration = loopbackConfiguration();
    configuration["uploadIdleTimeout"] = TagValue(300);
    log.clear();
    service->start(configuration);
    ASSERT_TRUE(service->started()) << log.dump();
    streamPort = portFromLog(log, "project-streamer: Started stream server on port ");
    statusPort = portFromLog(log, "project-streamer: Started status server on port ");

    // Half a file, then nothing: the device ends the connection by itself
    // (the tool waits for that).
    upload(streamPort, json::array({textFile("RorEdur/config.js", configJs("Silent")),
                                    json{{"file", "Tags.json"}, {"text", "[1, 2, 3]"}, {"contentBytes", 4}},
                                    json{{"waitClose", true}}}));
    EXPECT_TRUE(log.contains("project-streamer: Closed an upload connection that sent nothing for 0.3 s"))
        << log.dump();
    // The files go after the device closed, before the failure is told.
    EXPECT_TRUE(log.waitFor("project-streamer: Upload failed, nothing was installed")) << log.dump();
    EXPECT_FALSE(fs::exists(transfer));
    EXPECT_FALSE(fs::exists(projects / "Silent"));
    EXPECT_EQ(projectState(), 7);

    // An upload that goes on without pause installs as before.
    upload(streamPort, json::array({textFile("RorEdur/config.js", configJs("Slow")), json{{"waitAcks", 1}},
                                    textFile("Tags.json", "[]", true)}));
    EXPECT_EQ(switches(), std::vector<std::string>{"Slow"});
}
