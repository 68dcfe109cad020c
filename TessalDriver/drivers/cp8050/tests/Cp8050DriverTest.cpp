// The driver against the edge-data test server, on its own driver thread:
// which tags can be written, what a write sends and reports, and that a
// server that takes its time holds the link's thread, never the driver
// thread.
#include "Cp8050Driver.hpp"

#include "EdgeDataLink.hpp"

#include "ostrel/testing/EdgeDataTestServer.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace OstrelIot::DriverCp8050 {
namespace {

using namespace std::chrono_literals;
using Testing::EdgeDataTestServer;

// Lines come from the driver thread: each is taken under the lock.
class RecordingLogger : public IDriverLogger {
public:
    void info(std::string const& text) override {
        std::lock_guard lock(mutex);
        infos.push_back(text);
    }
    void verbose(std::string const& text) override {
        std::lock_guard lock(mutex);
        verboseLines.push_back(text);
    }
    void warning(std::string const&) override {}
    void error(std::string const& text) override {
        std::lock_guard lock(mutex);
        errors.push_back(text);
    }
    bool hasVerbose(std::string const& line) const {
        std::lock_guard lock(mutex);
        return std::find(verboseLines.begin(), verboseLines.end(), line) != verboseLines.end();
    }
    bool hasError(std::string const& line) const {
        std::lock_guard lock(mutex);
        return std::find(errors.begin(), errors.end(), line) != errors.end();
    }
    bool started() const {
        std::lock_guard lock(mutex);
        return std::any_of(infos.begin(), infos.end(), [](auto const& line) { return line.rfind("started", 0) == 0; });
    }
    std::vector<std::string> errorLines() const {
        std::lock_guard lock(mutex);
        return errors;
    }
    void clearErrors() {
        std::lock_guard lock(mutex);
        errors.clear();
    }
    mutable std::mutex mutex;
    std::vector<std::string> infos;
    std::vector<std::string> verboseLines;
    std::vector<std::string> errors;
};

class HookedDriver : public Cp8050Driver {
public:
    using Cp8050Driver::Cp8050Driver;
    void define(std::vector<DriverTagDefinition> definitions) { storeTagDefinitions(std::move(definitions)); }
    // Holds the driver thread until `release` is ready, as a slow step would.
    void holdDriverThread(std::shared_future<void> release) {
        post([release] { release.wait(); });
    }
    bool loopStopped() const { return ioContext->stopped(); }
    // Polls begun.
    std::atomic<int> polls{0};

protected:
    void readAsync() override {
        ++polls;
        Cp8050Driver::readAsync();
    }
};

DriverTagDefinition tag(std::string id, TagType type, IOType ioType, std::string topic, std::string kind,
                        std::string bit = "", std::int32_t arraySize = 1) {
    DriverTagDefinition definition;
    definition.id = std::move(id);
    definition.type = type;
    definition.ioType = ioType;
    definition.arraySize = arraySize;
    definition.parameters = {{"Topic", std::move(topic)}, {"Type", std::move(kind)}};
    if (!bit.empty()) definition.parameters["Bit Adresse"] = bit;
    return definition;
}

std::uint64_t bitsOf(float number) {
    std::uint32_t bits;
    std::memcpy(&bits, &number, 4);
    return bits;
}

class Cp8050DriverTest : public ::testing::Test {
protected:
    Cp8050DriverTest() {
        server.declare({
            {"int", 1, 1, EdgeDataTestServer::WRITEABLE, 0, 0, 0},
            {"flt", 2, 5, EdgeDataTestServer::WRITEABLE, 0, 0, 0},
            {"bits", 3, 2, EdgeDataTestServer::BOTH, 0, 0, 0},
            {"none", 4, 0, EdgeDataTestServer::WRITEABLE, 0, 0, 0},
        });
        // One poll at the start, none after it: what a test sees comes from
        // its events and writes.
        driver.setParameters({{"SocketPath", server.path().string()}, {"PollInterval", "100000000"}});
        driver.setTagUpdatedListener([this](TagUpdatedMessage message) {
            std::lock_guard lock(reportMutex);
            reported.push_back(std::move(message));
        });
        driver.define({
            tag("2_1", TagType::Numeric, IOType::Output, "int", "1"),
            tag("2_2", TagType::Numeric, IOType::Output, "flt", "1"),
            tag("1_3", TagType::Boolean, IOType::Output, "bits", "1", "4"),
            tag("1_4", TagType::Boolean, IOType::Output, "bits", "1", "30", 4),
            tag("2_5", TagType::Numeric, IOType::BiDir, "int", "1"),
            tag("2_6", TagType::Numeric, IOType::Output, "int", "3"),
            tag("2_7", TagType::Numeric, IOType::Output, "none", "1"),
            tag("1_8", TagType::Boolean, IOType::Output, "bits", "1"),
            tag("2_9", TagType::Numeric, IOType::Output, "absent", "1"),
        });
        driver.registerTagDefinitions({"2_1", "2_2", "1_3", "1_4", "2_5", "2_6", "2_7", "1_8", "2_9"});
    }
    ~Cp8050DriverTest() override { driver.stop(); }

    // Until the first poll has shown the readable point: the start's
    // registration and its lines come before it.
    void startLinked() {
        driver.start();
        ASSERT_TRUE(Testing::eventually([&] { return logger->started() && !reportsOf("1_3").empty(); }, 20s));
    }
    std::vector<TagUpdatedMessage> reports() const {
        std::lock_guard lock(reportMutex);
        return reported;
    }
    // The reports of a tag's values and states. An Output tag's "OK without
    // a value", which the driver gives once it has reached the server
    // (before or after the first poll, as the threads run), tells a test
    // here nothing and is left out.
    std::vector<TagUpdatedMessage> reportsOf(std::string const& tagId, std::size_t from = 0) const {
        std::vector<TagUpdatedMessage> found;
        std::lock_guard lock(reportMutex);
        for (auto i = from; i < reported.size(); ++i) {
            bool const readyOnly = reported[i].state == TagState::OK && !reported[i].value.hasKind();
            if (reported[i].tagId == tagId && !readyOnly) found.push_back(reported[i]);
        }
        return found;
    }
    std::size_t reportCount() const {
        std::lock_guard lock(reportMutex);
        return reported.size();
    }

    Testing::TempDirectory folder;
    EdgeDataTestServer server{folder / "edgedata"};
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    HookedDriver driver{logger};
    mutable std::mutex reportMutex;
    std::vector<TagUpdatedMessage> reported;
};

struct WriteCase {
    char const* name;
    std::string tagId;
    TagValue value;
    std::int32_t index;
    std::optional<std::uint64_t> sent;  // the bits the server receives
    std::string error;                  // the error logged, if any
};

void PrintTo(WriteCase const& c, std::ostream* out) { *out << c.name; }

class Cp8050WriteTest : public Cp8050DriverTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Cp8050WriteTest, OnlyValueTagsOfOutputPointsAreWrittenWithTheirValueOfTheRightKind) {
    auto const& c = GetParam();
    startLinked();
    logger->clearErrors();

    driver.write(c.tagId, c.value, c.index);
    // Writes go out in order: once this one has arrived, the case's write
    // has been sent or refused.
    driver.write("2_2", TagValue(42.0), 0);
    auto const expected = c.sent ? 2u : 1u;
    ASSERT_TRUE(server.waitForWrites(expected, 20s));
    auto const writes = server.writes();
    ASSERT_EQ(writes.size(), expected);
    EXPECT_EQ(writes.back().bits, bitsOf(42.0f));
    if (c.sent) {
        EXPECT_EQ(writes[0].bits, c.sent);
    }
    if (c.error.empty()) {
        EXPECT_THAT(logger->errorLines(), ::testing::IsEmpty());
    } else {
        EXPECT_THAT(logger->errorLines(), ::testing::ElementsAre(c.error));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, Cp8050WriteTest,
    ::testing::Values(WriteCase{"NumberRoundedIntoInt32", "2_1", TagValue(3.7), 0, 4, ""},
                      WriteCase{"NegativeNumberRoundedIntoInt32", "2_1", TagValue(-3.4), 0, 0xFFFFFFFDu, ""},
                      WriteCase{"NumberIntoFloat", "2_2", TagValue(3.7), 0, bitsOf(3.7f), ""},
                      // Past the point's range: held to it, never wrapped.
                      WriteCase{"NumberHeldToTheInt32Maximum", "2_1", TagValue(3e9), 0, 0x7FFFFFFFu, ""},
                      WriteCase{"NumberHeldToTheInt32Minimum", "2_1", TagValue(-1e300), 0, 0x80000000u, ""},
                      WriteCase{"InfinityHeldToTheInt32Maximum", "2_1",
                                TagValue(std::numeric_limits<double>::infinity()), 0, 0x7FFFFFFFu, ""},
                      WriteCase{"NumberHeldToTheFloatRange", "2_2", TagValue(1e300), 0,
                                bitsOf(std::numeric_limits<float>::max()), ""},
                      WriteCase{"TrueSendsItsOneBit", "1_3", TagValue(true), 0, 16, ""},
                      WriteCase{"FalseSendsNoBitsAtAll", "1_3", TagValue(false), 0, 0, ""},
                      WriteCase{"ArrayElementAddsTheIndex", "1_4", TagValue(true), 1, 1u << 31, ""},
                      WriteCase{"ArrayElementPastBit31", "1_4", TagValue(true), 2, std::nullopt,
                                "Error writing tag: Bit position 32 is invalid. Only 32 bit values are supported"},
                      WriteCase{"BooleanWithoutBitAddress", "1_8", TagValue(true), 0, std::nullopt,
                                "Error writing tag: Driver parameter Bit Adresse is invalid in tag definition 1_8"},
                      WriteCase{"BiDirTag", "2_5", TagValue(1.0), 0, std::nullopt, ""},
                      WriteCase{"TimestampTag", "2_6", TagValue(1.0), 0, std::nullopt, ""},
                      WriteCase{"TopicNotWriteable", "2_9", TagValue(1.0), 0, std::nullopt, ""},
                      WriteCase{"UnknownTag", "2_99", TagValue(1.0), 0, std::nullopt, ""},
                      WriteCase{"BoolToNumericTag", "2_1", TagValue(true), 0, std::nullopt,
                                "Error writing tag: the value does not fit tag 2_1"},
                      WriteCase{"TextToNumericTag", "2_1", TagValue("fast"), 0, std::nullopt,
                                "Error writing tag: the value does not fit tag 2_1"},
                      WriteCase{"NumberToBooleanTag", "1_3", TagValue(1.0), 0, std::nullopt,
                                "Error writing tag: the value does not fit tag 1_3"},
                      WriteCase{"PointWithoutType", "2_7", TagValue(1.0), 0, std::nullopt,
                                "Error writing tag: 2_7 cannot take the value 1 (data type 0)"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(Cp8050DriverTest, AWrittenTrueIsReportedAsTrueThenFalse) {
    startLinked();
    auto const from = reportCount();
    driver.write("1_3", TagValue(true), 0);
    ASSERT_TRUE(server.waitForWrites(1, 20s));
    ASSERT_TRUE(Testing::eventually(
        [&] {
            auto const found = reportsOf("1_3", from);
            return found.size() >= 2 && found[0].value.getBool() && !found[1].value.getBool();
        },
        20s));
    EXPECT_FALSE(reportsOf("1_3", from)[0].timestamp.has_value());
    EXPECT_TRUE(logger->hasVerbose("Writing 0x10 to topic bits"));
}

// A number held to the point's range shows as what the point holds, not as
// what was asked for.
TEST_F(Cp8050DriverTest, AHeldNumberShowsAsThePointHoldsIt) {
    startLinked();
    auto const from = reportCount();
    driver.write("2_1", TagValue(3e9), 0);
    ASSERT_TRUE(server.waitForWrites(1, 20s));
    ASSERT_TRUE(Testing::eventually([&] { return !reportsOf("2_1", from).empty(); }, 20s));
    for (auto const& report : reportsOf("2_1", from)) {
        ASSERT_TRUE(report.value.isNumber);
        EXPECT_EQ(report.value.getNumber(), 2147483647.0);
    }
}

// A Boolean write changes its bit of the point's value and keeps the others
// as the point holds them, the bits it wrote before included.
TEST_F(Cp8050DriverTest, ABooleanWriteChangesOnlyItsBitOfThePointsValue) {
    startLinked();
    ASSERT_TRUE(server.pushEvent(3, 2, 0xF0, 0, 1));
    driver.write("1_3", TagValue(false), 0);
    driver.write("1_4", TagValue(true), 0);
    driver.write("1_4", TagValue(true), 1);
    ASSERT_TRUE(server.waitForWrites(3, 20s));
    auto const writes = server.writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].bits, std::optional<std::uint64_t>(0xE0));
    EXPECT_EQ(writes[1].bits, std::optional<std::uint64_t>(0x400000E0));
    EXPECT_EQ(writes[2].bits, std::optional<std::uint64_t>(0xC00000E0));
    EXPECT_TRUE(logger->hasVerbose("Writing 0xe0 to topic bits"));
}

TEST_F(Cp8050DriverTest, EventsNotYetShownWhenTheLinkStopsAreShownByTheStop) {
    startLinked();
    std::promise<void> release;
    driver.holdDriverThread(release.get_future().share());
    auto const from = reportCount();
    // The driver thread is held: the events wait for it until the stop.
    ASSERT_TRUE(server.pushEvents({{3, 2, 0x10, 0, 1'700'000'000'123'456'789}, {3, 2, 0xC0000000u, 0, 5'000'000}}));
    auto stopping = std::async(std::launch::async, [&] { driver.stop(); });
    ASSERT_TRUE(Testing::eventually([&] { return driver.loopStopped(); }, 20s));
    release.set_value();
    stopping.get();
    auto const bit = reportsOf("1_3", from);
    ASSERT_EQ(bit.size(), 3u);
    EXPECT_TRUE(bit[0].value.getBool());
    EXPECT_EQ(bit[0].timestamp, 1'700'000'000'123);
    EXPECT_FALSE(bit[1].value.getBool());
    EXPECT_EQ(bit[1].state, TagState::OK);
    auto const bits = reportsOf("1_4", from);
    ASSERT_EQ(bits.size(), 2u);
    EXPECT_EQ(bits[0].value.getBoolArray(), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(bits[0].timestamp, 5);
    // Then the stop's own report of every tag.
    EXPECT_NE(bit[2].state, TagState::OK);
    EXPECT_NE(bits[1].state, TagState::OK);
}

TEST_F(Cp8050DriverTest, EventsThatPileUpWhileTheDriverThreadIsHeldKeepTheNewestOfEachPoint) {
    startLinked();
    std::promise<void> release;
    driver.holdDriverThread(release.get_future().share());
    auto const from = reportCount();
    // Far more events arrive than the hand-over may hold while the driver
    // thread is held.
    std::vector<EdgeDataTestServer::Event> events;
    constexpr std::uint32_t count = 30000;
    for (std::uint32_t i = 0; i < count; ++i) events.push_back({3, 2, i % 2 == 0 ? 0x10u : 0u, 0, i + 1});
    events.push_back({3, 2, 0xC0000010u, 0, 7'000'000});
    ASSERT_TRUE(server.pushEvents(events));
    release.set_value();
    ASSERT_TRUE(Testing::eventually(
        [&] {
            auto const found = reportsOf("1_4", from);
            return !found.empty() && found.back().timestamp == 7;
        },
        20s));
    // Two tags of the point; only what the bound keeps reaches them.
    auto const shown = reportCount() - from;
    EXPECT_LE(shown, 2 * (Cp8050Driver::HAND_OVER_BYTES / sizeof(EdgeDataSample)));
    auto const bit = reportsOf("1_3", from);
    ASSERT_FALSE(bit.empty());
    EXPECT_TRUE(bit.back().value.getBool());
    EXPECT_EQ(reportsOf("1_4", from).back().value.getBoolArray(), (std::vector<bool>{true, true, false, false}));
}

TEST_F(Cp8050DriverTest, TheStopEndsAWriteThatWaitsForASilentServer) {
    startLinked();
    driver.write("2_1", TagValue(1.0), 0);
    ASSERT_TRUE(server.waitForWrites(1, 10s));
    server.goSilent();
    driver.write("2_1", TagValue(2.0), 0);
    ASSERT_TRUE(Testing::eventually([&] { return logger->hasVerbose("Writing 0x2 to topic int"); }, 10s));

    auto const begin = std::chrono::steady_clock::now();
    driver.stop();
    // Not the link's time-out for the reply that never comes, and then the
    // disconnect's pause.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(edgedata::LINK_TIMEOUT_SECONDS));
}

// A server that takes its time over a write still pushes values: they reach
// their tags while the write waits, not once its reply (or the link's
// time-out) has come.
TEST_F(Cp8050DriverTest, PushedValuesReachTheirTagsWhileAWriteWaitsForItsReply) {
    startLinked();
    server.holdReplies(2);
    auto const from = reportCount();
    driver.write("2_1", TagValue(1.0), 0);
    ASSERT_TRUE(server.waitForWrites(1, 20s));
    ASSERT_TRUE(server.pushEvent(3, 2, 0x10, 0, 9'000'000));
    ASSERT_TRUE(Testing::eventually(
        [&] {
            auto const found = reportsOf("1_3", from);
            return !found.empty() && found.back().timestamp == 9;
        },
        20s));
    // The write's outcome (its value, or its failure) is not in yet.
    EXPECT_THAT(reportsOf("2_1", from), ::testing::IsEmpty());
    EXPECT_FALSE(logger->hasError("Error writing tag"));
}

// Lines of the edge-data client, for the tests that ask what it has done.
class ClientLines {
public:
    ClientLines() {
        edge_data_register_logger([this](char const* line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
    }
    ~ClientLines() { edge_data_register_logger({}); }
    bool contain(std::string const& part) const {
        std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](auto const& line) { return line.find(part) != std::string::npos; });
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

// While a start waits for a discover page, the driver thread answers a
// write at once (there is nothing to write to yet), and the stop ends the
// wait.
TEST_F(Cp8050DriverTest, AWriteIsAnsweredWhileTheStartWaitsForADiscoverPage) {
    ClientLines clientLines;
    server.holdReplies(1);
    driver.start();
    ASSERT_TRUE(Testing::eventually(
        [&] {
            auto const frames = server.frames();
            return std::any_of(frames.begin(), frames.end(), [](auto const& frame) { return frame.type == 1; });
        },
        20s));
    driver.write("2_1", TagValue(1.0), 0);
    ASSERT_TRUE(Testing::eventually([&] { return !reportsOf("2_1").empty(); }, 20s));
    EXPECT_FALSE(clientLines.contain("No reply within"));
    EXPECT_NE(reportsOf("2_1").front().state, TagState::OK);

    auto const begin = std::chrono::steady_clock::now();
    driver.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(edgedata::LINK_TIMEOUT_SECONDS));
    EXPECT_TRUE(server.writes().empty());
}

TEST_F(Cp8050DriverTest, AWriteToAServerThatWentAwayFails) {
    startLinked();
    server.stop();
    // The server's end is gone: the write fails instead of counting as done.
    driver.write("2_1", TagValue(1.0), 0);
    EXPECT_TRUE(Testing::eventually([&] { return logger->hasError("Error writing tag"); }, 20s));
}

TEST_F(Cp8050DriverTest, AStartWithoutAServerIsRetriedUntilOneListens) {
    server.stop();
    driver.setRetryDelayForTests(50ms);
    driver.start();
    server.start();
    EXPECT_TRUE(Testing::eventually([&] { return logger->started(); }, 20s));
}

sockaddr_un unixAddress(std::filesystem::path const& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A server that hangs before it accepts: it listens, takes no connection,
// and its queue of waiting connections is full (one client waits in it),
// so that the next connect finds no room.
class HungListener {
public:
    explicit HungListener(std::filesystem::path const& path) {
        auto const address = unixAddress(path);
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool const ready = listener >= 0 && waiting >= 0 &&
                           ::bind(listener, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0 &&
                           ::listen(listener, 0) == 0 &&
                           ::connect(waiting, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
        if (!ready) throw std::runtime_error("the hung listener could not be set up");
    }
    ~HungListener() { close(); }
    // A connect still blocked in the queue ends with the listener.
    void close() {
        if (listener >= 0) ::close(std::exchange(listener, -1));
        if (waiting >= 0) ::close(std::exchange(waiting, -1));
    }

private:
    int listener = -1;
    int waiting = -1;
};

// The system call a thread of this process named `name` waits in, if one
// waits in one of `calls` ("/proc/self/task/<id>/syscall" starts with its
// number).
bool threadWaitsIn(std::string const& name, std::vector<long> const& calls) {
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        std::getline(comm, taskName);
        if (taskName != name) continue;
        std::ifstream syscall(task.path() / "syscall");
        long number = -1;
        if (syscall >> number && std::find(calls.begin(), calls.end(), number) != calls.end()) return true;
    }
    return false;
}

// A server that stopped accepting holds the link's connect, not the stop:
// the stop ends the connect within a few of its steps.
TEST_F(Cp8050DriverTest, TheStopEndsAConnectToAServerThatAcceptsNothing) {
    HungListener hung(folder / "hung");
    driver.setParameters({{"SocketPath", (folder / "hung").string()}});
    driver.start();
    // The link's thread at its connect: waiting in it, or between two of
    // its tries.
    std::vector<long> const connecting{SYS_connect, SYS_ppoll
#ifdef SYS_poll
                                       ,
                                       SYS_poll
#endif
    };
    ASSERT_TRUE(Testing::eventually([&] { return threadWaitsIn("cp8050-link", connecting); }, 20s));

    auto const begin = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [&] { driver.stop(); });
    bool const stopped = stopping.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "the stop waited for the server";
    // Lets a stop that waits for the connect end, so that the test ends.
    hung.close();
    stopping.get();
    if (stopped) {
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    }
}

// A server that answers the discover with an empty page, then reads
// nothing more and sends keep-alive requests as fast as the socket takes
// them: the client's replies to them fill the socket, so its receive thread
// waits to send them (holding the link's sender lock) until the link's
// time-out.
class FloodingServer {
public:
    explicit FloodingServer(std::filesystem::path const& path) {
        auto const address = unixAddress(path);
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0) {
            throw std::runtime_error("the flooding server could not listen");
        }
        thread = std::thread([this] { serve(); });
    }
    ~FloodingServer() {
        ending = true;
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
    // The client has stopped taking what is sent to it.
    bool stalled() const { return isStalled; }

private:
    void serve() {
        int const client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        // The discover request: its reply carries its sequence and no point.
        std::uint32_t header[4] = {};
        if (::recv(client, header, sizeof header, MSG_WAITALL) == sizeof header) {
            std::uint32_t const reply[4] = {1, 0, header[2], 2};
            ::send(client, reply, sizeof reply, MSG_NOSIGNAL);
        }
        std::vector<std::uint32_t> requests;
        for (std::uint32_t sequence = 1; sequence <= 4096; ++sequence) {
            requests.insert(requests.end(), {0, 0, sequence, 1});
        }
        auto const bytes = requests.size() * sizeof(std::uint32_t);
        std::size_t offset = 0;
        int idleWaits = 0;
        while (!ending) {
            auto const sent = ::send(client, reinterpret_cast<std::uint8_t const*>(requests.data()) + offset,
                                     bytes - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                offset = (offset + static_cast<std::size_t>(sent)) % bytes;
                idleWaits = 0;
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Stalled: the client has taken nothing for several waits
                // in a row, not only just now while it works through a batch.
                pollfd ready{client, POLLOUT, 0};
                if (::poll(&ready, 1, 20) == 0 && ++idleWaits >= 5) isStalled = true;
                continue;
            }
            break;
        }
        ::close(client);
    }

    int listener = -1;
    std::atomic<bool> ending{false};
    std::atomic<bool> isStalled{false};
    std::thread thread;
};

// A server that stopped reading holds the link's sender, not the driver
// thread's poll: the stop's interrupt, which the poll would otherwise keep
// waiting, ends the link at once.
TEST_F(Cp8050DriverTest, TheStopEndsALinkWhoseServerStoppedReading) {
    FloodingServer flooding(folder / "flooding");
    driver.setParameters({{"SocketPath", (folder / "flooding").string()}, {"PollInterval", "10"}});
    driver.start();
    ASSERT_TRUE(Testing::eventually([&] { return logger->started() && flooding.stalled(); }, 20s));
    // A poll (which asks whether the link is up) begun while the link's
    // receive thread waits to send.
    int const polled = driver.polls;
    ASSERT_TRUE(Testing::eventually([&] { return driver.polls > polled; }, 20s));
    auto const begin = std::chrono::steady_clock::now();
    driver.stop();
    // Not the rest of the link's time-out, which the sender waits out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(edgedata::LINK_TIMEOUT_SECONDS / 2));
}

// What a writer is told before it writes, from the definition alone: only a
// value tag ("Type" 1) of IOType Output writes its point; a Boolean's bit
// must lie within the point's 32. A number is never refused: it is held to
// the point's range as the write goes.
TEST_F(Cp8050DriverTest, TagsThatNeverWriteTheirPointAreRefusedAsReadOnlyBeforeTheWrite) {
    struct Case {
        DriverTagDefinition definition;
        TagValue value;
        std::int32_t index;
        std::optional<std::string> reason;
    };
    Case const cases[] = {
        {tag("v", TagType::Numeric, IOType::Output, "int", "1"), TagValue(3e9), 0, std::nullopt},
        {tag("v", TagType::Numeric, IOType::Output, "int", "1"), TagValue(-1e300), 0, std::nullopt},
        {tag("q", TagType::Numeric, IOType::Output, "int", "2"), TagValue(1.0), 0,
         "is read-only (\"Type\" 2: only a value tag writes its data point)"},
        {tag("t", TagType::Numeric, IOType::Output, "int", "3"), TagValue(1.0), 0,
         "is read-only (\"Type\" 3: only a value tag writes its data point)"},
        {tag("s", TagType::Boolean, IOType::Output, "bits", "4", "0"), TagValue(true), 0,
         "is read-only (\"Type\" 4: only a value tag writes its data point)"},
        {tag("d", TagType::Numeric, IOType::Output, "int", "5"), TagValue(1.0), 0,
         "is read-only (\"Type\" 5: only a value tag writes its data point)"},
        {tag("b", TagType::Numeric, IOType::BiDir, "int", "1"), TagValue(1.0), 0,
         "is read-only (only an Output tag writes its data point)"},
        {tag("i", TagType::Numeric, IOType::Input, "int", "1"), TagValue(1.0), 0,
         "is read-only (only an Output tag writes its data point)"},
        {tag("1_4", TagType::Boolean, IOType::Output, "bits", "1", "30", 4), TagValue(true), 1, std::nullopt},
        {tag("1_4", TagType::Boolean, IOType::Output, "bits", "1", "30", 4), TagValue(true), 2,
         "Bit position 32 is invalid. Only 32 bit values are supported"},
        {tag("1_8", TagType::Boolean, IOType::Output, "bits", "1"), TagValue(true), 0,
         "Driver parameter Bit Adresse is invalid in tag definition 1_8"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(driver.refusedWrite(c.definition, c.value, c.index), c.reason)
            << c.definition.id << " element " << c.index;
    }
}

}  // namespace
}  // namespace OstrelIot::DriverCp8050
