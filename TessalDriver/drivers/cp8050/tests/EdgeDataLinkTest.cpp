// The edge-data client against a real server end on a Unix socket in a
// temporary folder: framing, paged discovery, keep-alives, events, write
// acknowledgements, the reply time limit and a server that goes away.
#include "EdgeData.hpp"
#include "EdgeDataLink.hpp"

#include "ostrel/testing/EdgeDataTestServer.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

namespace OstrelIot {
namespace {

using namespace std::chrono_literals;
using Testing::EdgeDataTestServer;
using Point = EdgeDataTestServer::Point;
using Clock = std::chrono::steady_clock;

std::uint64_t bitsOf(float number) {
    std::uint32_t bits;
    std::memcpy(&bits, &number, 4);
    return bits;
}
std::uint64_t bitsOf(double number) {
    std::uint64_t bits;
    std::memcpy(&bits, &number, 8);
    return bits;
}
std::uint64_t bitsOf(T_EDGE_DATA_VALUE value, std::uint32_t type) {
    return type == 3 || type == 4 || type == 6 ? value.uint64 : value.uint32;
}

std::vector<std::uint8_t> rawFrame(std::uint32_t type, std::uint32_t length, std::uint32_t sequence, std::uint8_t flags,
                                   std::size_t payloadBytes) {
    std::vector<std::uint8_t> frame(16 + payloadBytes, 0);
    std::memcpy(frame.data(), &type, 4);
    std::memcpy(frame.data() + 4, &length, 4);
    std::memcpy(frame.data() + 8, &sequence, 4);
    frame[12] = flags;
    return frame;
}

class EdgeDataLinkTest : public ::testing::Test {
protected:
    EdgeDataLinkTest() {
        edge_data_set_socket_path(server.path().string());
        edge_data_register_logger([this](char const* line) {
            std::lock_guard lock(logMutex);
            logLines.emplace_back(line);
        });
    }
    ~EdgeDataLinkTest() override {
        edge_data_disconnect();
        edge_data_register_logger(nullptr);
        edge_data_set_socket_path(EDGE_DATA_DEFAULT_SOCKET_PATH);
    }
    std::size_t logged(std::string const& part) {
        std::lock_guard lock(logMutex);
        std::size_t count = 0;
        for (auto const& line : logLines) count += line.find(part) != std::string::npos;
        return count;
    }

    Testing::TempDirectory folder;
    EdgeDataTestServer server{folder / "edgedata"};
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

// Points of all six types; readable, writeable and both.
std::vector<Point> mixedPoints() {
    return {
        {"i32", 1, 1, EdgeDataTestServer::READABLE, 0, static_cast<std::uint32_t>(-5), 1'700'000'000'123'456'789},
        {"u32", 2, 2, EdgeDataTestServer::BOTH, 0x25, 9, 2},
        {"i64", 3, 3, EdgeDataTestServer::READABLE, 0, static_cast<std::uint64_t>(-7'000'000'000LL), 3},
        {"u64", 4, 4, EdgeDataTestServer::WRITEABLE, 0, 1ull << 40, 4},
        {"flt", 5, 5, EdgeDataTestServer::READABLE, 0, bitsOf(2.5f), 5},
        {"dbl", 6, 6, EdgeDataTestServer::BOTH, 0, bitsOf(5.9), 6},
    };
}

TEST_F(EdgeDataLinkTest, DiscoveryPagesThroughAllPointsAndKeepsEveryTypeAndTheListOrders) {
    auto points = mixedPoints();
    // More than one page of readable points.
    for (std::uint32_t i = 0; i < 30; ++i) {
        points.push_back({"r" + std::to_string(i), 100 + i, 2, EdgeDataTestServer::READABLE, 0, i, 0});
    }
    for (std::uint32_t handle : {7u, 8u, 9u}) {
        points.push_back({"w" + std::to_string(handle), handle, 2, EdgeDataTestServer::WRITEABLE, 0, 0, 0});
    }
    server.declare(points);

    ASSERT_EQ(edge_data_connect(), 0);
    auto const* lists = edge_data_discover();
    ASSERT_NE(lists, nullptr);
    ASSERT_EQ(lists->readable_count, 35u);
    EXPECT_EQ(lists->readable[0], 1u);
    EXPECT_EQ(lists->readable[34], 129u);
    // Newest first: discovered as 2, 4, 6, 7, 8, 9.
    ASSERT_EQ(lists->writeable_count, 6u);
    EXPECT_THAT(std::vector<std::uint32_t>(lists->writeable, lists->writeable + 6),
                ::testing::ElementsAre(9u, 8u, 7u, 6u, 4u, 2u));

    for (auto const& point : mixedPoints()) {
        SCOPED_TRACE(point.name);
        auto const* record = edge_data_get_data(point.handle);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->name, point.name.c_str());
        EXPECT_EQ(record->type, point.type);
        EXPECT_EQ(record->quality, point.quality);
        EXPECT_EQ(record->timestamp, point.timestamp);
        EXPECT_EQ(bitsOf(record->value, point.type), point.bits);
    }
    // A point both readable and writeable has a record of each kind; the
    // lookup by handle finds the readable one.
    EXPECT_EQ(edge_data_get_data(6), edge_data_get_readable_data(6));
    EXPECT_NE(edge_data_get_writeable_data(6), edge_data_get_readable_data(6));
    EXPECT_EQ(edge_data_get_writeable_data(1), nullptr);
    EXPECT_EQ(edge_data_get_readable_handle("dbl"), 6u);
    EXPECT_EQ(edge_data_get_writeable_handle("u64"), 4u);
    EXPECT_EQ(edge_data_get_readable_handle("u64"), 0u);

    // 39 readable and 6 writeable entries: three pages, then the empty one.
    auto const frames = server.frames();
    ASSERT_EQ(frames.size(), 4u);
    for (std::uint32_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].type, 1u);
        EXPECT_EQ(frames[i].flags, 1u);
        EXPECT_EQ(frames[i].sequence, i + 1);
        EXPECT_EQ(frames[i].length, 0u);
    }
}

TEST_F(EdgeDataLinkTest, TheHandleSlotsHoldTenThousandHandlesAndRefuseTheNextPoint) {
    std::vector<Point> points;
    for (std::uint32_t i = 1; i <= 10001; ++i) points.push_back({"p", i, 2, EdgeDataTestServer::READABLE, 0, i, 0});
    server.declare(points);
    ASSERT_EQ(edge_data_connect(), 0);
    EXPECT_EQ(edge_data_discover()->readable_count, 10000u);
    EXPECT_EQ(edge_data_discover()->readable[9999], 10000u);
    EXPECT_EQ(edge_data_get_data(10001), nullptr);
    EXPECT_EQ(logged("Too many discover objects!"), 1u);
    // Of many points with one name, the lookup by name finds the lowest handle.
    EXPECT_EQ(edge_data_get_readable_handle("p"), 1u);
}

TEST_F(EdgeDataLinkTest, EventsUpdateTheStoreAndReachTheCallbackButTheCallerSeesThemOnlyAfterARead) {
    server.declare(mixedPoints());
    ASSERT_EQ(edge_data_connect(), 0);
    std::mutex seenMutex;
    std::vector<T_EDGE_DATA> seen;
    ASSERT_EQ(edge_data_subscribe_event(5,
                                        [&](T_EDGE_DATA* record) {
                                            std::lock_guard lock(seenMutex);
                                            seen.push_back(*record);
                                        }),
              0);
    EXPECT_EQ(edge_data_subscribe_event(4, [](T_EDGE_DATA*) {}), EDGE_DATA_INVALID_HANDLE);

    ASSERT_TRUE(server.pushEvent(5, 5, bitsOf(7.25f), 3, 42));
    {
        std::lock_guard lock(seenMutex);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].handle, 5u);
        EXPECT_EQ(seen[0].value.float32, 7.25f);
        EXPECT_EQ(seen[0].quality, 3u);
        EXPECT_EQ(seen[0].timestamp, 42);
        EXPECT_STREQ(seen[0].name, "flt");
    }
    auto const* record = edge_data_get_data(5);
    EXPECT_EQ(record->value.float32, 2.5f);
    std::uint32_t const handles[] = {5};
    ASSERT_EQ(edge_data_sync_read(handles, 1), 0);
    EXPECT_EQ(record->value.float32, 7.25f);
    EXPECT_EQ(record->quality, 3u);
    EXPECT_EQ(record->timestamp, 42);

    // An unknown handle stops the read there; the ones before it are read.
    ASSERT_TRUE(server.pushEvent(1, 1, 11, 0, 1));
    ASSERT_TRUE(server.pushEvent(3, 3, 33, 0, 1));
    std::uint32_t const mixed[] = {1, 999, 3};
    EXPECT_EQ(edge_data_sync_read(mixed, 3), EDGE_DATA_INVALID_HANDLE);
    EXPECT_EQ(edge_data_get_data(1)->value.int32, 11);
    EXPECT_EQ(edge_data_get_data(3)->value.int64, -7'000'000'000LL);
    EXPECT_EQ(logged("edge_data_sync_read Invalid Handle"), 1u);
    EXPECT_EQ(edge_data_sync_read(nullptr, 0), EDGE_DATA_NO_ARRAY);
}

// An event carries its own data type: a read takes the value with it, not
// with the type discovered before (a DOUBLE 1.1 read as an INT32 was
// -1717986918), and the change is said once. Writes keep what the point
// holds as their base.
TEST_F(EdgeDataLinkTest, AnEventOfAnotherDataTypeIsReadWithItsOwnTypeAndTheChangeIsSaidOnce) {
    server.declare(mixedPoints());
    ASSERT_EQ(edge_data_connect(), 0);
    std::uint32_t const handles[] = {1};
    ASSERT_TRUE(server.pushEvent(1, 6, bitsOf(1.1), 0, 10));
    ASSERT_TRUE(server.pushEvent(1, 6, bitsOf(2.2), 0, 11));
    ASSERT_EQ(edge_data_sync_read(handles, 1), 0);
    auto const* record = edge_data_get_data(1);
    EXPECT_EQ(record->type, E_EDGE_DATA_TYPE_DOUBLE);
    EXPECT_EQ(record->value.float64, 2.2);
    EXPECT_EQ(logged("Data point i32 changed its data type from 1 to 6"), 1u);

    // The value a writeable point holds: the last event, then the last write.
    T_EDGE_DATA_VALUE latest{};
    ASSERT_EQ(edge_data_latest_value(2, &latest), 0);
    EXPECT_EQ(latest.uint32, 9u);
    ASSERT_TRUE(server.pushEvent(2, 2, 0xF0, 0, 12));
    ASSERT_EQ(edge_data_latest_value(2, &latest), 0);
    EXPECT_EQ(latest.uint32, 0xF0u);
    edge_data_get_writeable_data(2)->value.uint64 = 0xF4;
    std::uint32_t const written[] = {2};
    ASSERT_EQ(edge_data_sync_write(written, 1), 0);
    ASSERT_EQ(edge_data_latest_value(2, &latest), 0);
    EXPECT_EQ(latest.uint32, 0xF4u);
    EXPECT_EQ(edge_data_latest_value(1, &latest), EDGE_DATA_INVALID_HANDLE);
}

TEST_F(EdgeDataLinkTest, ABurstOfEventsEndsAfterAllItsCallbacksAndTheEndIsCalledAgainAfterTheWaitItAsks) {
    EXPECT_EQ(edge_data_subscribe_burst_end([] { return -1; }), EDGE_DATA_NOT_CONNECTED);
    std::vector<Point> points;
    constexpr std::uint32_t POINTS = 100;
    for (std::uint32_t i = 0; i < POINTS; ++i) {
        points.push_back({"r" + std::to_string(i), 1 + i, 2, EdgeDataTestServer::READABLE, 0, 0, 0});
    }
    server.declare(points);
    ASSERT_EQ(edge_data_connect(), 0);
    // Both run on the receive thread: no lock between them.
    std::size_t events = 0;
    std::mutex endsMutex;
    std::vector<std::size_t> eventsAtEnds;
    for (std::uint32_t i = 0; i < POINTS; ++i) {
        ASSERT_EQ(edge_data_subscribe_event(1 + i, [&](T_EDGE_DATA*) { ++events; }), 0);
    }
    std::vector<EdgeDataTestServer::Event> burst;
    for (std::uint32_t round = 0; round < 5; ++round) {
        for (std::uint32_t i = 0; i < POINTS; ++i) burst.push_back({1 + i, 2, round, 0, 1});
    }
    // Once all events are in, it asks to be called again in 1 ms, twice.
    ASSERT_EQ(edge_data_subscribe_burst_end([&] {
                  std::lock_guard lock(endsMutex);
                  eventsAtEnds.push_back(events);
                  auto const calls = std::count(eventsAtEnds.begin(), eventsAtEnds.end(), burst.size());
                  return events == burst.size() && calls < 3 ? 1 : -1;
              }),
              0);

    ASSERT_TRUE(server.pushEvents(burst));
    auto const endsWithAll = [&] {
        std::lock_guard lock(endsMutex);
        return std::count(eventsAtEnds.begin(), eventsAtEnds.end(), burst.size());
    };
    // Every event is followed by the end of its burst; bursts take many
    // events at once.
    ASSERT_TRUE(Testing::eventually([&] { return endsWithAll() == 3; }));
    {
        std::lock_guard lock(endsMutex);
        EXPECT_LT(eventsAtEnds.size(), burst.size());
    }
    // Nothing arrived meanwhile that could have woken it: not even the reply
    // to a keep-alive.
    for (auto const& frame : server.frames()) EXPECT_NE(frame.type, 0u);
}

TEST_F(EdgeDataLinkTest, WritesCarryTheTypedValueAndAreAcknowledged) {
    server.declare(mixedPoints());
    server.declare(Point{"none", 20, 0, EdgeDataTestServer::WRITEABLE, 0, 0, 0});
    ASSERT_EQ(edge_data_connect(), 0);

    struct Case {
        std::uint32_t handle;
        std::uint64_t bits;
        std::int64_t timestamp;
    };
    auto const before = std::chrono::system_clock::now().time_since_epoch();
    for (auto const& c : {Case{2, 16, 0}, Case{4, 1ull << 50, 77}, Case{6, bitsOf(3.7), 0}, Case{20, 0, 5}}) {
        auto* record = edge_data_get_writeable_data(c.handle);
        ASSERT_NE(record, nullptr);
        record->value.uint64 = c.bits;
        record->timestamp = c.timestamp;
        std::uint32_t const handles[] = {c.handle};
        EXPECT_EQ(edge_data_sync_write(handles, 1), 0);
    }
    auto const writes = server.writes();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].handle, 2u);
    EXPECT_EQ(writes[0].type, 2u);
    EXPECT_EQ(writes[0].access, 1u);
    EXPECT_FALSE(writes[0].hasName);
    EXPECT_EQ(writes[0].bits, std::optional<std::uint64_t>(16));
    // No timestamp of its own: the time of the write.
    EXPECT_GE(writes[0].timestamp, std::chrono::duration_cast<std::chrono::nanoseconds>(before).count());
    EXPECT_EQ(writes[1].bits, std::optional<std::uint64_t>(1ull << 50));
    EXPECT_EQ(writes[1].timestamp, 77);
    EXPECT_EQ(writes[2].bits, std::optional<std::uint64_t>(bitsOf(3.7)));
    // Type 0 sends no value table.
    EXPECT_EQ(writes[3].type, 0u);
    EXPECT_EQ(writes[3].bits, std::nullopt);

    std::uint32_t const readOnly[] = {1};
    EXPECT_EQ(edge_data_sync_write(readOnly, 1), EDGE_DATA_INVALID_HANDLE);
    EXPECT_EQ(logged("edge_data_sync_write Invalid Handle"), 1u);
}

TEST_F(EdgeDataLinkTest, AnIdleClientSendsKeepAlivesAndRepliesToTheServersRequests) {
    ASSERT_EQ(edge_data_connect(), 0);
    // The empty discover page, then a keep-alive after three idle seconds.
    ASSERT_TRUE(server.waitForFrames(2, 10s));
    auto const frames = server.frames();
    EXPECT_EQ(frames[1].type, 0u);
    EXPECT_EQ(frames[1].flags, 1u);
    EXPECT_EQ(frames[1].sequence, 2u);

    // Requests of the server are answered with the same type and sequence,
    // known or not; the client's replies leave its own counter alone.
    for (std::uint32_t type : {0u, 5u}) {
        auto const reply = server.request(type, 5s);
        ASSERT_TRUE(reply.has_value()) << type;
        EXPECT_EQ(reply->type, type);
        EXPECT_EQ(reply->flags, 2u);
        EXPECT_EQ(reply->length, 0u);
    }
    EXPECT_EQ(logged("Error Unknown Message Type 5 (Return Empty Reply)"), 1u);
    // A one-way frame of an unknown type is dropped, and an event without
    // a value table or info is answered and changes nothing.
    ASSERT_TRUE(server.sendRaw(rawFrame(5, 0, 90, 0, 0)));
    ASSERT_TRUE(server.waitForFrames(3, 10s));
    EXPECT_EQ(server.frames()[2].sequence, 3u);
    EXPECT_EQ(logged("edgedata_callback Error: Unknown Message Type: 5"), 1u);
}

TEST_F(EdgeDataLinkTest, AFrameLongerThanThePayloadAreaEndsTheLinkAndTheLongestOneDoesNot) {
    server.declare(mixedPoints());
    ASSERT_EQ(edge_data_connect(), 0);
    std::uint32_t const handles[] = {1};
    // 4080 payload bytes of an unknown one-way type: read and dropped.
    ASSERT_TRUE(server.sendRaw(rawFrame(7, 4080, 50, 0, 4080)));
    auto const reply = server.request(0, 5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(edge_data_sync_read(handles, 1), 0);

    ASSERT_TRUE(server.sendRaw(rawFrame(7, 4081, 51, 0, 0)));
    ASSERT_TRUE(Testing::eventually([&] { return edge_data_sync_read(handles, 1) == EDGE_DATA_NOT_CONNECTED; }));
    EXPECT_EQ(logged("edgedata_ipc_read Max Payload Size Error"), 1u);
    EXPECT_TRUE(server.waitForClientGone(5s));
}

TEST_F(EdgeDataLinkTest, ARequestTheServerNeverAnswersFailsWithinTheTimeLimitAndEndsTheLink) {
    server.declare(mixedPoints());
    ASSERT_EQ(edge_data_connect(), 0);
    server.goSilent();
    auto* record = edge_data_get_writeable_data(2);
    record->value.uint32 = 1;
    std::uint32_t const handles[] = {2};
    auto const sent = Clock::now();
    EXPECT_EQ(edge_data_sync_write(handles, 1), EDGE_DATA_NOT_CONNECTED);
    auto const waited = Clock::now() - sent;
    EXPECT_GE(waited, 7s);
    EXPECT_LT(waited, 30s);  // never hangs
    EXPECT_EQ(edge_data_sync_read(handles, 1), EDGE_DATA_NOT_CONNECTED);
    EXPECT_EQ(edge_data_sync_write(handles, 1), EDGE_DATA_NOT_CONNECTED);
    // Subscriptions are still taken while the link is down.
    EXPECT_EQ(edge_data_subscribe_event(2, [](T_EDGE_DATA*) {}), 0);
}

TEST_F(EdgeDataLinkTest, AServerThatClosesEndsTheLinkAndTheNextConnectFindsItBack) {
    server.declare(mixedPoints());
    ASSERT_EQ(edge_data_connect(), 0);
    std::uint32_t const handles[] = {1};
    server.stop();
    ASSERT_TRUE(Testing::eventually([&] { return edge_data_sync_read(handles, 1) == EDGE_DATA_NOT_CONNECTED; }));
    EXPECT_EQ(logged("shutdown caused by recv error"), 1u);

    // Nobody listens: the connect fails at once.
    auto const attempt = Clock::now();
    EXPECT_EQ(edge_data_connect(), EDGE_DATA_NOT_CONNECTED);
    EXPECT_EQ(edge_data_discover(), nullptr);
    EXPECT_EQ(logged("edge_data_connect cant connect"), 1u);
    EXPECT_LT(Clock::now() - attempt, 5s);

    server.start();
    ASSERT_EQ(edge_data_connect(), 0);
    EXPECT_EQ(edge_data_sync_read(handles, 1), 0);
    EXPECT_EQ(edge_data_discover()->readable_count, 5u);
    EXPECT_EQ(server.connections(), 2u);
}

TEST_F(EdgeDataLinkTest, AnEmptyServerConnectsAfterOneRequest) {
    ASSERT_EQ(edge_data_connect(), 0);
    EXPECT_EQ(edge_data_discover()->readable_count, 0u);
    EXPECT_EQ(edge_data_discover()->writeable_count, 0u);
    std::uint32_t const none[1] = {0};
    EXPECT_EQ(edge_data_sync_read(none, 0), 0);
    EXPECT_EQ(server.frames().size(), 1u);
}

}  // namespace
}  // namespace OstrelIot
