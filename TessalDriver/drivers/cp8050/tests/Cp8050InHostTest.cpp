// The host of the ostrel-iot program, composed as main composes it, on a
// project whose tags show the points of an edge-data server (the test
// server on a socket in a temporary folder): values, quality bits, time
// stamps and state codes reach the tag cache, value tags are written to the
// server, and a server that goes away and comes back is followed.
#include "ostrel/testing/EdgeDataTestServer.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/InHostDriverTest.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>

namespace OstrelIot {

namespace {

using namespace std::chrono_literals;
using Testing::EdgeDataTestServer;
using json = nlohmann::json;

constexpr char const* CP8050_DRIVER_ID = "00000000-0000-9014-0022-100000000000";
constexpr std::int64_t STAMP_NS = 1'700'000'000'123'456'789;

json tag(std::string const& type, int fileIndex, std::string const& ioType, std::string const& topic,
         std::string const& kind, std::string const& bit = "", int fieldSize = 1) {
    std::vector<std::pair<std::string, std::string>> parameters{{"Topic", topic}, {"Type", kind}};
    if (!bit.empty()) parameters.emplace_back("Bit Adresse", bit);
    // Time stamps in milliseconds fit the range too.
    return SystemService::Testing::driverTag(type, fileIndex, "T" + std::to_string(fileIndex), ioType, CP8050_DRIVER_ID,
                                             parameters, fieldSize, {1e15, 8});
}

std::uint64_t bitsOf(float number) {
    std::uint32_t bits;
    std::memcpy(&bits, &number, 4);
    return bits;
}

class Cp8050InHostTest : public SystemService::Testing::InHostDriverTest {
protected:
    Cp8050InHostTest() {
        useTags({tag("Numeric", 1, "Input", "speed", "1"), tag("Numeric", 2, "Input", "speed", "3"),
                 tag("Boolean", 3, "Input", "status", "2", "0", 8), tag("Numeric", 4, "Input", "status", "4"),
                 tag("Numeric", 5, "Input", "status", "5"), tag("Numeric", 6, "Output", "setpoint", "1"),
                 tag("Boolean", 7, "Output", "valve", "1", "4")});
        folders.writeJson(folders.project() / "driver-cp8050" / "configuration.json",
                          {{"serviceParameter", {{"SocketPath", server.path().string()}, {"PollInterval", 200}}}});
        server.declare({
            {"speed", 1, 1, EdgeDataTestServer::READABLE, 0, static_cast<std::uint32_t>(-5), STAMP_NS},
            {"status", 2, 2, EdgeDataTestServer::READABLE, 0x25, 9, STAMP_NS},
            {"setpoint", 3, 5, EdgeDataTestServer::WRITEABLE, 0, 0, 0},
            {"valve", 4, 2, EdgeDataTestServer::BOTH, 0, 0, 0},
        });
    }

    void start() {
        startHost();
        ASSERT_TRUE(server.waitForClient(20s)) << log.dump();
    }
    bool showsEveryAspect() const {
        std::vector<std::pair<int, bool>> const quality{{0, true},  {1, false}, {2, true},  {3, false},
                                                        {4, false}, {5, true},  {6, false}, {7, false}};
        for (auto const& [index, bit] : quality) {
            if (!shows("1_3", TagValue(bit), static_cast<std::uint32_t>(index))) return false;
        }
        return shows("2_1", TagValue(-5.0)) && shows("2_2", TagValue(1'700'000'000'123.0)) &&
               shows("2_4", TagValue(4.0)) && shows("2_5", TagValue(4.0));
    }

    Testing::TempDirectory socketFolder;
    EdgeDataTestServer server{socketFolder / "edgedata"};
};

}  // namespace

TEST_F(Cp8050InHostTest, PointsShowAsTagsAndValueTagsAreWrittenToTheServer) {
    start();
    ASSERT_TRUE(Testing::eventually([&] { return showsEveryAspect(); }, 15s)) << describeCache() << log.dump();

    // A value event reaches the tag without waiting for a poll.
    ASSERT_TRUE(server.pushEvent(1, 1, 42, 0, STAMP_NS + 1'000'000));
    ASSERT_TRUE(Testing::eventually([&] { return shows("2_1", TagValue(42.0)); }, 10s)) << describeCache();

    // A value of another kind than the tag's is refused, the value tag
    // written next goes through, and the Boolean one sends its one bit.
    write("2_6", TagValue("fast"));
    write("2_6", TagValue(3.7));
    write("1_7", TagValue(true));
    ASSERT_TRUE(server.waitForWrites(2, 15s)) << log.dump();
    auto const writes = server.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].handle, 3u);
    EXPECT_EQ(writes[0].bits, std::optional<std::uint64_t>(bitsOf(3.7f)));
    EXPECT_EQ(writes[1].handle, 4u);
    EXPECT_EQ(writes[1].bits, std::optional<std::uint64_t>(16));
    // Each tag shows what its point holds after the write: the FLOAT point
    // the number written as a float holds it, the Boolean one the bit this
    // server keeps as it was.
    ASSERT_TRUE(Testing::eventually([&] { return shows("2_6", TagValue(static_cast<double>(3.7f))); }, 10s))
        << describeCache();
}

// An Output tag of a point that is written only is never read: while the
// server is reached it is OK without a value (none is known before a
// write), not the lost link's error. (The Output bit of the point that is
// read as well shows its bit.)
TEST_F(Cp8050InHostTest, TagsShowTheLostLinkWhileTheServerIsAwayAndComeBackSoonAfterItReturns) {
    start();
    ASSERT_TRUE(Testing::eventually([&] { return showsEveryAspect(); }, 15s)) << describeCache() << log.dump();
    ASSERT_TRUE(Testing::eventually([&] { return okWithoutValue("2_6") && shows("1_7", TagValue(false)); }, 15s))
        << describeCache();

    server.stop();
    ASSERT_TRUE(Testing::eventually(
        [&] { return failed("2_1") && failed("2_2") && failed("2_4") && failed("2_6") && failed("1_7"); }, 15s))
        << describeCache();

    // The driver's own attempts bring it back (their pace is the polling
    // base's, timed in its own test); the host does not start the service
    // again. The limit is ten retry delays: the pace of a loaded machine.
    server.start();
    ASSERT_TRUE(Testing::eventually([&] { return showsEveryAspect(); }, 30s)) << describeCache() << log.dump();
    ASSERT_TRUE(Testing::eventually([&] { return okWithoutValue("2_6") && shows("1_7", TagValue(false)); }, 15s))
        << describeCache();
    EXPECT_EQ(log.count("system: Started service driver-cp8050"), 1u);
}

}  // namespace OstrelIot
