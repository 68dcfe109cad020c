// The "driver-brimset-web" service against a real Majordomo peer standing in
// for the controller's IEC runtime, with the framework's broker, definition
// store and a subscriber of tag updates standing in for the rest of the
// process.
#include "ostrel/testing/DriverTestSupport.hpp"

#include "BrimsetWebDriver.hpp"

#include "ostrel/brimset-web/Service.hpp"
#include "ostrel/testing/IecRuntimeTestPeer.hpp"
#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/Sanitizers.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace OstrelIot {

using namespace OstrelIot::DriverTesting;
using OstrelIot::Testing::IecRuntimeTestPeer;
using OstrelIot::Testing::iecVariable;
using OstrelIot::Testing::TempHome;

namespace {

IecRuntimeTestPeer::Record application(std::string id) {
    return {{"id", std::move(id)}, {"type", "iec"}, {"pluginType", "codesys"}};
}

TagDefinition brimsetTag(std::string id, TagType type, std::string path, IOType ioType = IOType::BiDir) {
    TagDefinition definition;
    definition.id = std::move(id);
    definition.name = definition.id;
    definition.type = type;
    definition.ioType = ioType;
    definition.driver = "driver-brimset-web";
    definition.driverParameters = {{"Path", std::move(path)}};
    return definition;
}

class BrimsetWebPeerTest : public ::testing::Test {
protected:
    BrimsetWebPeerTest() {
        peer.setApplications({application("5"), application("9")});
        peer.setVariables("5", {iecVariable("12", "Speed", "3.5", "REAL"), iecVariable("13", "On", "TRUE", "BOOL"),
                                iecVariable("14", "Count", "12", "DINT"), iecVariable("15", "Text", "abc", "STRING"),
                                iecVariable("16", "Big", "1", "LREAL")});
        peer.setVariables("9", {iecVariable("1", "Speed", "99", "REAL")});
    }
    ~BrimsetWebPeerTest() override {
        for (auto const& loaded : std::vector<std::shared_ptr<IService>>{store, subscriber, service}) {
            loaded->setBroker(nullptr);
        }
    }

    void startService(std::vector<TagDefinition> const& definitions) {
        host.load({store, subscriber, service});
        store->publish(definitions);
        auto configuration = service->defaultConfig();
        configuration["port"] = TagValue(static_cast<double>(peer.port()));
        configuration["PollInterval"] = TagValue(20.0);
        service->start(configuration);
    }

    std::optional<TagFieldValue> latest(std::string const& id) const {
        std::optional<TagFieldValue> found;
        for (auto const& update : subscriber->updates()) {
            if (update.id == id && !update.values.empty()) found = update.values.front();
        }
        return found;
    }
    bool shows(std::string const& id, OstrelIot::TagValue const& value) const {
        auto const element = latest(id);
        return element && element->state == TagState::OK && element->value == value;
    }
    bool failed(std::string const& id) const {
        auto const element = latest(id);
        return element && element->state == TagState::COMMUNICATION_ERROR;
    }
    void write(std::string const& id, OstrelIot::TagValue const& value) {
        std::dynamic_pointer_cast<ITagService>(service)->writeTag(id, value, 0, std::nullopt);
    }

    TempHome home;
    IecRuntimeTestPeer peer;
    TestHost host;
    std::shared_ptr<FakeDefinitionStore> store = std::make_shared<FakeDefinitionStore>();
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
    std::shared_ptr<IService> service = DriverBrimsetWeb::ServicePImpl::create();
};

std::vector<TagDefinition> plantTags() {
    return {brimsetTag("2_1", TagType::Numeric, "Speed"),   brimsetTag("1_1", TagType::Boolean, "On"),
            brimsetTag("2_2", TagType::Numeric, "Count"),   brimsetTag("3_1", TagType::String, "Text"),
            brimsetTag("2_3", TagType::Numeric, "Nowhere"), brimsetTag("2_4", TagType::Numeric, "Text")};
}

}  // namespace

TEST_F(BrimsetWebPeerTest, TheFirstApplicationsVariablesArePublishedAndWritesReachTheRuntime) {
    startService(plantTags());
    ASSERT_TRUE(eventually([&] {
        return shows("2_1", OstrelIot::TagValue(3.5)) && shows("1_1", OstrelIot::TagValue(true)) &&
               shows("2_2", OstrelIot::TagValue(12.0)) && shows("3_1", OstrelIot::TagValue("abc"));
    }));
    // A path that names no variable, and a text that is not a number.
    EXPECT_TRUE(failed("2_3"));
    EXPECT_TRUE(failed("2_4"));

    write("2_2", OstrelIot::TagValue(7.9));
    write("2_1", OstrelIot::TagValue(2.25));
    write("1_1", OstrelIot::TagValue(false));
    write("3_1", OstrelIot::TagValue("xyz"));
    ASSERT_TRUE(eventually([&] {
        return peer.value("5", "Count") == "8" && peer.value("5", "Speed") == "2.250000" &&
               peer.value("5", "On") == "false" && peer.value("5", "Text") == "xyz";
    }));
    ASSERT_TRUE(eventually([&] {
        return shows("2_2", OstrelIot::TagValue(8.0)) && shows("2_1", OstrelIot::TagValue(2.25)) &&
               shows("1_1", OstrelIot::TagValue(false)) && shows("3_1", OstrelIot::TagValue("xyz"));
    }));

    // A refused write leaves the runtime's value, and the tag shows it again.
    peer.refuseWrites(true);
    auto const requestsBefore = peer.requests().size();
    write("2_2", OstrelIot::TagValue(100.0));
    ASSERT_TRUE(eventually([&] {
        auto const requests = peer.requests();
        for (auto i = requestsBefore; i < requests.size(); ++i) {
            if (requests[i].size() == 3 && requests[i][2] == "100") return true;
        }
        return false;
    }));
    EXPECT_EQ(peer.value("5", "Count"), "8");
    ASSERT_TRUE(eventually([&] { return shows("2_2", OstrelIot::TagValue(8.0)); }));
}

TEST_F(BrimsetWebPeerTest, ImportGivesTheVariablesOfSupportedTypesOnlyWhileStarted) {
    auto const tagService = std::dynamic_pointer_cast<ITagService>(service);
    EXPECT_TRUE(tagService->import("").empty());

    startService({});
    ASSERT_TRUE(tagService->hasImport());
    std::vector<TagDefinition> imported;
    ASSERT_TRUE(eventually([&] {
        imported = tagService->import("");
        return !imported.empty();
    }));
    std::vector<std::string> names;
    for (auto const& definition : imported) {
        names.push_back(definition.name);
        EXPECT_EQ(definition.driver, "driver-brimset-web");
        EXPECT_EQ(definition.driverParameters.at("Path"), definition.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Speed", "On", "Count"}));
    ASSERT_TRUE(imported[0].numericValue);
    EXPECT_EQ(imported[0].numericValue->maxExternal, 3.4028234663852886e38);
    EXPECT_EQ(imported[0].numericValue->decimalCount, 2);
    EXPECT_EQ(imported[1].type, TagType::Boolean);
}

// The runtime fails the variables of the chosen application while it still
// lists it: every start succeeds and every poll fails, and the restarts keep
// the retry delay's pace instead of following each other at once.
TEST_F(BrimsetWebPeerTest, AFailedVariablesQueryRestartsTheDriverWhichChoosesTheApplicationAgain) {
    startService({brimsetTag("2_1", TagType::Numeric, "Speed")});
    ASSERT_TRUE(eventually([&] { return shows("2_1", OstrelIot::TagValue(3.5)); }));

    auto const beforeFailure = peer.requests().size();
    peer.setMode(IecRuntimeTestPeer::Mode::NotFound);
    ASSERT_TRUE(eventually([&] { return failed("2_1"); }));

    // The runtime lists the other application first. It answers again only
    // once the driver has chosen that one: a start that chose before the
    // change would read the old application for good, as it should.
    peer.setApplications({application("9"), application("5")});
    auto const chosenAgain = [&] {
        auto const requests = peer.requests();
        for (auto i = beforeFailure; i < requests.size(); ++i) {
            if (requests[i].front() == "GET apps?id=9&q=variables") return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(chosenAgain));
    std::size_t starts = 0;
    for (auto const& request : peer.requests()) starts += request.front() == "GET apps" ? 1 : 0;
    // The first start, a restart at once after the failure, then one every
    // 3 s; without that pace there are hundreds.
    EXPECT_LT(starts, 10u);

    peer.setMode(IecRuntimeTestPeer::Mode::Normal);
    ASSERT_TRUE(eventually([&] { return shows("2_1", OstrelIot::TagValue(99.0)); }));
}

// An Output tag is never read: it is OK without a value once the runtime
// is reached, and not before.
TEST_F(BrimsetWebPeerTest, AnAbsentRuntimeLeavesTheTagsWaitingUntilItAnswers) {
    peer.setApplications({});
    startService(
        {brimsetTag("2_1", TagType::Numeric, "Speed"), brimsetTag("2_2", TagType::Numeric, "Count", IOType::Output)});
    auto const okWithoutValue = [&](std::string const& id) {
        auto const element = latest(id);
        return element && element->state == TagState::OK && !element->value.hasValue;
    };
    // Asked for its applications, the runtime has none: the start is retried.
    ASSERT_TRUE(eventually([&] { return !peer.requests().empty(); }));
    EXPECT_FALSE(shows("2_1", OstrelIot::TagValue(3.5)));
    EXPECT_FALSE(latest("2_2") && latest("2_2")->state == TagState::OK);
    peer.setApplications({application("5")});
    ASSERT_TRUE(eventually([&] { return shows("2_1", OstrelIot::TagValue(3.5)); }));
    ASSERT_TRUE(eventually([&] { return okWithoutValue("2_2"); }));
    write("2_2", OstrelIot::TagValue(7.0));
    ASSERT_TRUE(eventually([&] { return shows("2_2", OstrelIot::TagValue(7.0)); }));
}

}  // namespace OstrelIot

namespace OstrelIot {
namespace {

class DefinedDriver : public DriverBrimsetWeb::BrimsetWebDriver {
public:
    using BrimsetWebDriver::BrimsetWebDriver;
    void define(std::vector<::DriverTagDefinition> definitions) { storeTagDefinitions(std::move(definitions)); }
};

// Writes that wait for a runtime which takes them and never answers hold
// the link's thread, one after another; the driver thread meanwhile
// answers a write it refuses itself at once, not after theirs.
TEST(BrimsetWebDriverThreadTest, AWriteTheDriverRefusesIsAnsweredWhileWritesWaitForTheRuntime) {
    IecRuntimeTestPeer peer;
    peer.setApplications({application("5")});
    peer.setVariables("5", {iecVariable("12", "Speed", "3.5", "REAL")});
    auto const logger = std::make_shared<RecordingLogger>();
    DefinedDriver driver(logger);
    driver.setParameters({{"port", std::to_string(peer.port())}, {"PollInterval", "20"}});
    std::mutex mutex;
    std::vector<TagUpdatedMessage> reports;
    driver.setTagUpdatedListener([&](TagUpdatedMessage message) {
        std::lock_guard lock(mutex);
        reports.push_back(std::move(message));
    });
    auto reported = [&](std::string const& tagId, std::size_t from) {
        std::lock_guard lock(mutex);
        for (auto i = from; i < reports.size(); ++i) {
            if (reports[i].tagId == tagId) return std::optional<std::size_t>(i);
        }
        return std::optional<std::size_t>();
    };
    constexpr int writes = 10;
    std::vector<::DriverTagDefinition> definitions;
    std::vector<std::string> ids;
    for (int i = 0; i < writes; ++i) {
        ::DriverTagDefinition definition;
        definition.id = "w" + std::to_string(i);
        definition.type = ::TagType::Numeric;
        definition.ioType = ::IOType::BiDir;
        definition.parameters = {{"Path", "Speed"}};
        definitions.push_back(definition);
        ids.push_back(definition.id);
    }
    driver.define(definitions);
    driver.registerTagDefinitions(ids);
    driver.start();
    ASSERT_TRUE(eventually([&] { return reported("w9", 0).has_value(); }, 20s));

    peer.setMode(IecRuntimeTestPeer::Mode::NoWriteReply);
    std::size_t from = 0;
    {
        std::lock_guard lock(mutex);
        from = reports.size();
    }
    for (int i = 0; i < writes; ++i) driver.write("w" + std::to_string(i), ::TagValue(1.0 + i), 0);
    driver.write("unknown", ::TagValue(1.0), 0);
    ASSERT_TRUE(eventually([&] { return reported("unknown", from).has_value(); }, 20s));
    // The last write still waits for its turn on the link.
    auto const last = reported("w9", from);
    EXPECT_TRUE(!last || *last > *reported("unknown", from));

    auto const writesSent = [&] {
        auto const requests = peer.requests();
        return std::count_if(requests.begin(), requests.end(), [](auto const& frames) {
            return !frames.empty() && frames.front().rfind("POST", 0) == 0;
        });
    };
    auto const sentBefore = writesSent();
    auto const begin = std::chrono::steady_clock::now();
    driver.stop();
    // The request in progress ends by the connector's time-out (250 ms); the
    // writes still queued behind it are not sent: one more may have gone out
    // between the count and the stop, the rest stay unsent.
    EXPECT_LE(writesSent(), sentBefore + 1) << "the stop sent the queued writes";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

// The runtime's broker spoken raw on loopback (ZMTP 3.0, NULL mechanism, as
// a ROUTER), so that it can announce what no ZeroMQ socket would send:
// while hostile, it answers each request with one frame announcing 4 GiB
// and streams zeros into it until the client drops the link; otherwise it
// answers as a runtime with application "5" and its variable Speed = 3.5.
class RawRuntime {
public:
    RawRuntime() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("raw runtime: couldn't listen on loopback");
        }
        boundPort = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~RawRuntime() {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        {
            std::lock_guard lock(mutex);
            if (current >= 0) ::shutdown(current, SHUT_RDWR);
        }
        thread.join();
        ::close(listener);
    }

    int port() const { return boundPort; }
    void setHostile(bool on) { hostile = on; }
    // Hostile replies whose link the client dropped.
    int dropped() const { return drops; }

private:
    static std::string frame(std::uint8_t flags, std::string const& body) {
        std::string bytes(1, static_cast<char>(flags));
        if (body.size() > 255) {
            bytes[0] = static_cast<char>(flags | 0x02);
            for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((body.size() >> shift) & 0xff);
        } else {
            bytes += static_cast<char>(body.size());
        }
        return bytes + body;
    }
    static bool sendAll(int socket, std::string const& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            auto const n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    static bool readAll(int socket, std::string& bytes, std::size_t size) {
        bytes.assign(size, '\0');
        std::size_t got = 0;
        while (got < size) {
            auto const n = ::recv(socket, bytes.data() + got, size - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    // One frame or command: its flags and body.
    static bool readFrame(int socket, std::uint8_t& flags, std::string& body) {
        std::string head;
        if (!readAll(socket, head, 1)) return false;
        flags = static_cast<std::uint8_t>(head[0]);
        std::size_t size = 0;
        if (flags & 0x02) {
            if (!readAll(socket, head, 8)) return false;
            for (char byte : head) size = (size << 8) | static_cast<std::uint8_t>(byte);
        } else {
            if (!readAll(socket, head, 1)) return false;
            size = static_cast<std::uint8_t>(head[0]);
        }
        return readAll(socket, body, size);
    }

    void serve() {
        while (!stopping) {
            int const link = ::accept(listener, nullptr, nullptr);
            if (link < 0) return;
            {
                std::lock_guard lock(mutex);
                current = link;
            }
            talk(link);
            {
                std::lock_guard lock(mutex);
                current = -1;
            }
            ::close(link);
        }
    }

    void talk(int link) {
        std::string greeting(64, '\0');
        greeting[0] = '\xff';
        greeting[9] = '\x7f';
        greeting[10] = 3;
        greeting.replace(12, 4, "NULL");
        std::string ready = "\x05READY\x0bSocket-Type";
        ready += std::string("\0\0\0\x06", 4) + "ROUTER";
        std::string received;
        std::uint8_t flags = 0;
        if (!sendAll(link, greeting) || !readAll(link, received, 64) || !sendAll(link, frame(0x04, ready)) ||
            !readFrame(link, flags, received)) {
            return;
        }
        while (!stopping) {
            // A request: empty, "MDPC01", service, then its own frames.
            std::vector<std::string> request;
            do {
                if (!readFrame(link, flags, received)) return;
                if (!(flags & 0x04)) request.push_back(received);
            } while (flags & 0x01 || (flags & 0x04));
            if (hostile) {
                std::string const huge = "\x02" + std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8);
                std::string const zeros(64 * 1024, '\0');
                bool streaming = sendAll(link, huge);
                while (streaming && !stopping) streaming = sendAll(link, zeros);
                if (!stopping) ++drops;
                return;
            }
            std::string body = request.size() > 3 && request[3] == "GET apps"
                                   ? Testing::packRecords({application("5")})
                                   : Testing::packRecords({iecVariable("12", "Speed", "3.5", "REAL")});
            if (!sendAll(link, frame(0x01, "") + frame(0x01, "MDPC01") + frame(0x01, "rte") + frame(0x01, "200") +
                                   frame(0x01, "") + frame(0x00, body))) {
                return;
            }
        }
    }

    int listener = -1;
    int boundPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> hostile{true};
    std::atomic<int> drops{0};
    std::mutex mutex;
    int current = -1;  // under mutex
    std::thread thread;
};

// A driver on a runtime at a loopback port that reads the variable "Speed"
// into the tag "speed", with the lines it logs and the values it reports.
class SpeedReader {
public:
    enum class Start { Now, Later };
    explicit SpeedReader(int port, Start when = Start::Now) {
        driver.setRetryDelayForTests(50ms);
        driver.setParameters({{"port", std::to_string(port)}, {"PollInterval", "20"}});
        driver.setTagUpdatedListener([this](TagUpdatedMessage message) {
            std::lock_guard lock(mutex);
            if (message.tagId == "speed" && message.state == ::TagState::OK)
                speeds.push_back(message.value.getNumber());
        });
        ::DriverTagDefinition definition;
        definition.id = "speed";
        definition.type = ::TagType::Numeric;
        definition.ioType = ::IOType::BiDir;
        definition.parameters = {{"Path", "Speed"}};
        driver.define({definition});
        driver.registerTagDefinitions({"speed"});
        if (when == Start::Now) start();
    }
    ~SpeedReader() { driver.stop(); }
    void start() { driver.start(); }

    // The values read so far.
    std::size_t reads() const {
        std::lock_guard lock(mutex);
        return speeds.size();
    }
    // Whether a read after the first `from` gave this value.
    bool readSince(std::size_t from, double value) const {
        std::lock_guard lock(mutex);
        return std::find(speeds.begin() + static_cast<std::ptrdiff_t>(std::min(from, speeds.size())), speeds.end(),
                         value) != speeds.end();
    }
    std::size_t linesWith(std::string const& text) const {
        std::size_t count = 0;
        for (auto const& line : logger->lines()) count += line.find(text) != std::string::npos;
        return count;
    }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    DefinedDriver driver{logger};

private:
    mutable std::mutex mutex;
    std::vector<double> speeds;
};

// A runtime that answers with a frame announcing 4 GiB is dropped as soon as
// the size arrives: the process takes next to nothing of what it streams,
// the driver says so once per outage, and it goes on once the runtime
// answers as it should.
TEST(BrimsetWebDriverLinkTest, AReplyAnnouncedLargerThanTheDriverUsesIsRefusedUnreadAndSaidOncePerOutage) {
    RawRuntime runtime;
    SpeedReader reader(runtime.port(), SpeedReader::Start::Later);
    auto const drops = [&] { return reader.linesWith("dropped the link"); };

    // No more than one frame as large as the driver takes: what its threads
    // and sockets hold on their own is far below that, and a frame
    // announced as 4 GiB and taken in would be reserved whole at once.
    constexpr auto heapBound = static_cast<std::size_t>(Connector::PLCConnector::MAX_REPLY_BYTES);
    Testing::MemoryPeak heap;
    reader.start();
    ASSERT_TRUE(eventually(
        [&] {
            heap.sample();
            return runtime.dropped() >= 3;
        },
        30s));
    ::testing::Test::RecordProperty("heapGrowth", std::to_string(heap.growth()));
    if (Testing::HEAP_FIGURES) {
        EXPECT_LT(heap.growth(), heapBound);
    }
    ASSERT_TRUE(eventually([&] { return drops() >= 1; }));
    EXPECT_EQ(drops(), 1u);

    runtime.setHostile(false);
    ASSERT_TRUE(eventually([&] { return reader.readSince(0, 3.5); }, 30s));
    // A new outage is said again.
    runtime.setHostile(true);
    ASSERT_TRUE(eventually([&] { return drops() == 2; }, 30s));
}

// Room for a reply's body: what the driver takes less the envelope and
// status before it.
constexpr std::size_t BODY_ROOM = static_cast<std::size_t>(Connector::PLCConnector::MAX_REPLY_BYTES) - 64;

// A variables reply inside the frame bound whose body consists of the
// smallest elements MessagePack has: unpacked, each would take an object of
// the unpacker's (more than 20 bytes) and a map of six a record of the
// connector's, several times the frame for one reply and again at every
// poll. It is refused before anything is unpacked, said once per outage,
// and the driver reads the runtime's list again as soon as a sound one is
// sent. (The largest list the driver takes is read whole in the
// connector's own test, whose timeout allows for a loaded machine: through
// the driver, its 250 ms may not do there.)
TEST(BrimsetWebDriverLinkTest, AReplyOfTinyElementsIsRefusedBeforeItIsUnpackedAndSaidOncePerOutage) {
    struct Case {
        char const* name;
        std::string element;
    };
    Case const cases[] = {
        {"one-byte elements", "\xc0"},
        {"maps of six one-byte entries", "\x86" + std::string(12, '\xc0')},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        IecRuntimeTestPeer peer;
        peer.setApplications({application("5")});
        peer.setVariables("5", {iecVariable("12", "Speed", "3.5", "REAL")});
        SpeedReader reader(peer.port());
        ASSERT_TRUE(eventually([&] { return reader.readSince(0, 3.5); }, 30s));

        auto const variablesAsked = [&] {
            std::size_t count = 0;
            for (auto const& request : peer.requests()) count += request.front() == "GET apps?id=5&q=variables";
            return count;
        };
        // The frame itself, on both ends of the loopback, stays; what it
        // would become unpacked is several times the bound.
        Testing::MemoryPeak heap;
        auto const askedBefore = variablesAsked();
        peer.setRawVariables("5", Testing::packFilledArray(each.element, BODY_ROOM));
        // On a loaded machine a reply may also come after its request's
        // time-out, which refuses nothing: the wait is for a refusal.
        EXPECT_TRUE(eventually(
            [&] {
                heap.sample();
                return reader.linesWith("is refused") >= 1 && variablesAsked() >= askedBefore + 4;
            },
            60s));
        auto const growth = heap.growth();
        ::testing::Test::RecordProperty(std::string("heapGrowth ") + each.name, std::to_string(growth));
        if (Testing::HEAP_FIGURES) {
            EXPECT_LT(growth, static_cast<std::size_t>(Connector::PLCConnector::MAX_UNPACKED_BYTES));
        }
        // The replies after the first one of the outage say nothing more.
        auto const askedAfter = variablesAsked();
        ASSERT_TRUE(eventually([&] { return variablesAsked() >= askedAfter + 3; }, 30s));
        EXPECT_EQ(reader.linesWith("is refused"), 1u);

        auto const readsBefore = reader.reads();
        peer.setVariables("5", {iecVariable("12", "Speed", "7.25", "REAL")});
        ASSERT_TRUE(eventually([&] { return reader.readSince(readsBefore, 7.25); }, 30s));
    }
}
}  // namespace
}  // namespace OstrelIot
