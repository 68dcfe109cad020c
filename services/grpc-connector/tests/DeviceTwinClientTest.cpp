// The gRPC client and the message layer against a device-twin endpoint of
// the same schema on loopback.
#include "ConnectorTestSupport.hpp"
#include "GrpcTelemetryClient.hpp"
#include "MessageLayer.hpp"

#include "ostrel/testing/DeviceTwinPeer.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>
#include <thread>
#include <tuple>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace OstrelIot;
using namespace OstrelIot::gRPCConnector;
using namespace OstrelIot::gRPCConnector::Testing;
using namespace std::chrono_literals;
using OstrelIot::Testing::DeviceTwinPeer;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::LogCapture;
namespace v1 = ostrel::iiot::v1;

namespace {

// A loopback port where nothing listens: bound, never listening.
class ClosedPort {
public:
    ClosedPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd); }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }

private:
    int fd = -1;
    int port = 0;
};

SerializedRequest levelRequest() {
    v1::SendSingleValueMessageRequest request;
    request.set_twinname("tag-editor");
    request.set_propertyname("Level");
    request.set_propertymessage(
        SerializeData::serializeSingleValue(element(0, 2.5, 1'700'000'000'000)).SerializeAsString());
    return SerializedRequest::of(SerializedRequest::Kind::SingleValue, request);
}

SerializedRequest emptySeries() { return SerializedRequest(SerializedRequest::Kind::TimeSeries, ""); }

class ConnectorWithPeer : public ::testing::Test {
protected:
    void TearDown() override { loop->stop(); }

    void start(GrpcClientOptions options) {
        options.endpoint = peer.endpoint();
        layer.setTagInfo(arrays);
        layer.start(options);
    }
    template <class Fn>
    void onLoop(Fn fn) {
        loop->callInContextReturn<bool>([&] {
            fn();
            return true;
        });
    }

    DeviceTwinPeer peer;
    LogCapture log;
    std::shared_ptr<ServiceAsioHandler> loop = std::make_shared<ServiceAsioHandler>(ServiceName{"grpc-connector"});
    ArrayTags arrays;
    MessageLayer layer{loop};
};

}  // namespace

TEST_F(ConnectorWithPeer, TheTwinPropertyOfLevelArrivesWithItsValueTimeAndQuality) {
    start({});
    onLoop([&] { layer.onTwinUpdated({update("2_Level", "Level", {element(0, 2.5, 1'700'000'000'000)})}); });
    ASSERT_TRUE(peer.waitForReceived(1, 10s));
    auto const received = peer.received();
    ASSERT_EQ(received.size(), 1u);
    auto const& request = received[0];
    EXPECT_EQ(request.kind, DeviceTwinPeer::Received::Kind::SingleValue);
    EXPECT_EQ(request.twinName, "tag-editor");
    EXPECT_EQ(request.propertyName, "Level");
    ASSERT_TRUE(request.decoded);
    auto const& value = request.singleValue.value();
    EXPECT_EQ(value.timestamp().microseconds(), 1'700'000'000'000'000u);
    EXPECT_EQ(value.value().value_case(), v1::Value::kDoubleValue);
    EXPECT_EQ(value.value().double_value(), 2.5);
    EXPECT_EQ(value.quality(), v1::GOOD);
    // Sent once: a first connection a loaded machine times out is tried
    // again, with a line, and is no fault; a request sent twice would be.
    EXPECT_EQ(peer.receivedCount(), 1u) << log.dump();
}

TEST_F(ConnectorWithPeer, ATimeSeriesArrivesDecodableWithTheConfiguredTwinName) {
    arrays.ids = {"2_T"};
    GrpcClientOptions options;
    options.twinName = "line-3";
    start(options);
    onLoop([&] {
        layer.onTimeSeriesUpdated(
            {{update("2_T", "T", {element(0, 1.0, 5000), element(1, TagValue{}, 6000, TagState::UNKNOWN_TAG)}),
              update("3_N", "Note", {element(0, "hello", 5000)})}});
    });
    ASSERT_TRUE(peer.waitForReceived(1, 10s));
    auto const request = peer.received().at(0);
    EXPECT_EQ(request.kind, DeviceTwinPeer::Received::Kind::TimeSeries);
    EXPECT_EQ(request.twinName, "line-3");
    ASSERT_TRUE(request.decoded);
    auto const& series = request.timeSeries;
    EXPECT_EQ(series.base_timestamp().microseconds(), 5'000'000u);
    ASSERT_EQ(series.properties_size(), 3);
    EXPECT_EQ(series.properties(0).name(), "Note");
    EXPECT_EQ(series.properties(0).values(0).value().string_value(), "hello");
    EXPECT_EQ(series.properties(1).name(), "T[0]");
    EXPECT_FALSE(series.properties(1).values(0).has_timestamp());
    EXPECT_EQ(series.properties(2).name(), "T[1]");
    auto const& empty = series.properties(2).values(0);
    EXPECT_TRUE(empty.has_value());
    EXPECT_EQ(empty.value().value_case(), v1::Value::VALUE_NOT_SET);
    EXPECT_EQ(empty.quality(), v1::UNKNOWN);
    EXPECT_EQ(empty.timestamp().microseconds(), 6'000'000u);
}

// A timeout in the milliseconds' upper range overflowed the deadline (now
// plus the timeout in nanoseconds) into the past, and every call failed at
// once. A timeout beyond a day waits a day.
TEST(GrpcTelemetryClient, AHugeTimeoutIsADeadlineInTheFuture) {
    DeviceTwinPeer peer;
    for (std::uint64_t const timeout : {std::uint64_t{10'000'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(timeout);
        GrpcTelemetryClient client(timeout, timeout);
        client.start(peer.endpoint());
        EXPECT_TRUE(client.send(levelRequest()).ok());
        EXPECT_TRUE(client.send(emptySeries()).ok());

        grpc::ClientContext context;
        auto const before = std::chrono::system_clock::now();
        GrpcTelemetryClient::setCallDeadLine(context, timeout);
        EXPECT_GT(context.deadline(), before + std::chrono::hours(23));
        EXPECT_LE(context.deadline(), std::chrono::system_clock::now() + std::chrono::hours(24));
    }
}

TEST(GrpcTelemetryClient, FailedCallsComeBackAsStatuses) {
    ClosedPort nothingListens;
    GrpcTelemetryClient toNowhere(300, 300);
    toNowhere.start(nothingListens.endpoint());
    EXPECT_FALSE(toNowhere.send(levelRequest()).ok());
    EXPECT_FALSE(toNowhere.send(emptySeries()).ok());

    DeviceTwinPeer peer;
    // Answers the peer gives at once: on a loaded machine the first call,
    // which connects, may take longer than a short deadline, which is no
    // part of these cases.
    GrpcTelemetryClient client(60'000, 60'000);
    client.start(peer.endpoint());
    EXPECT_TRUE(client.send(levelRequest()).ok());

    peer.answer(DeviceTwinPeer::Answer::Unavailable);
    auto const refused = client.send(levelRequest());
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);

    // A peer that answers later than the deadline.
    GrpcTelemetryClient impatient(300, 300);
    impatient.start(peer.endpoint());
    peer.answer(DeviceTwinPeer::Answer::Hold);
    auto const late = impatient.send(emptySeries());
    EXPECT_EQ(late.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    peer.answer(DeviceTwinPeer::Answer::Ok);
    EXPECT_EQ(peer.receivedCount(), 1u);
}

TEST_F(ConnectorWithPeer, AStoppedPeerGetsTheBufferedRequestsInOrderWhenItComesBack) {
    GrpcClientOptions options;
    options.retryMessageSendTime = 50;
    // A stopped peer refuses at once; a call that reaches the peer while it
    // comes back must not run out of time on a loaded machine (it would fail
    // a second time, or reach the peer twice).
    options.singleMessageTimeout = 60'000;
    options.seriesMessageTimeout = 60'000;
    start(options);
    onLoop([&] { layer.onTwinUpdated({update("2_a", "a", {element(0, 1.0, 1000)})}); });
    ASSERT_TRUE(peer.waitForReceived(1, 10s));
    // The first connection may have needed a retry on a loaded machine, with
    // lines of its own: the outage's lines are counted from here.
    auto const errorsBefore = log.count("grpc-connector: Error");
    auto const drainedBefore = log.count("grpc-connector: All queued messages processed");

    peer.stop();
    onLoop([&] {
        layer.onTwinUpdated({update("2_b", "b", {element(0, 1.0, 1000)}), update("2_c", "c", {element(0, 1.0, 1000)})});
        layer.onTimeSeriesUpdated({{update("2_d", "d", {element(0, 1.0, 1000)})}});
    });
    ASSERT_TRUE(eventually([&] { return log.count("grpc-connector: Error") > errorsBefore; }, 10s)) << log.dump();
    ASSERT_TRUE(peer.restart());
    ASSERT_TRUE(eventually(
        [&] { return log.count("grpc-connector: All queued messages processed") > drainedBefore; }, 30s))
        << log.dump();

    std::vector<std::string> order;
    for (auto const& request : peer.received()) {
        order.push_back(request.kind == DeviceTwinPeer::Received::Kind::SingleValue
                            ? request.propertyName
                            : "series " + request.timeSeries.properties(0).name());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "series d"}));
    EXPECT_EQ(log.count("grpc-connector: Error") - errorsBefore, 1u) << "one line for the outage\n" << log.dump();
}

// A twin property the endpoint fails for itself must not hold the queue
// (and the twin's transfer, and every series after it) for ever: refused as
// invalid it is dropped at once, failed with UNKNOWN or INTERNAL (an
// exception in the endpoint's handler) after MessageLayer::MAX_TRIES
// attempts; either way with one line naming it and its status, and the
// requests behind it go out.
TEST(ConnectorWithMisbehavingPeer, ARequestTheEndpointFailsForItselfIsDroppedAndTheOthersGoOn) {
    for (auto const& [code, name, tries] : std::vector<std::tuple<grpc::StatusCode, std::string, std::size_t>>{
             {grpc::StatusCode::INVALID_ARGUMENT, "INVALID_ARGUMENT", 1},
             {grpc::StatusCode::UNKNOWN, "UNKNOWN", MessageLayer::MAX_TRIES},
             {grpc::StatusCode::INTERNAL, "INTERNAL", MessageLayer::MAX_TRIES},
         }) {
        SCOPED_TRACE(name);
        DeviceTwinPeer peer;
        LogCapture log;
        auto const loop = std::make_shared<ServiceAsioHandler>(ServiceName{"grpc-connector"});
        MessageLayer layer{loop};
        std::shared_ptr<void> const stopLoop(nullptr, [&](void*) { loop->stop(); });
        GrpcClientOptions options;
        options.endpoint = peer.endpoint();
        options.retryMessageSendTime = 100;
        layer.start(options);
        peer.refuseProperty("bad", code);
        peer.stop();
        loop->callInContextReturn<bool>([&] {
            layer.onTwinUpdated({update("2_a", "a", {element(0, 1.0, 1000)}),
                                 update("2_bad", "bad", {element(0, 1.0, 1000)}),
                                 update("2_c", "c", {element(0, 1.0, 1000)})});
            return true;
        });
        ASSERT_TRUE(log.waitFor("grpc-connector: Error sending single value message: ", 10s)) << log.dump();
        ASSERT_TRUE(peer.restart());

        // The failed request stood second in the buffer; the one behind it
        // goes out all the same.
        ASSERT_TRUE(log.waitFor("grpc-connector: All queued messages processed", 30s)) << log.dump();
        std::vector<std::string> names;
        for (auto const& request : peer.received()) names.push_back(request.propertyName);
        EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
        EXPECT_EQ(peer.refusedCount(), tries);
        EXPECT_TRUE(log.containsExactly(fmt::format("grpc-connector: Message refused by the endpoint and dropped after "
                                                    "{} {}: twin property \"bad\": {} (property bad refused)",
                                                    tries, tries == 1 ? "try" : "tries", name)))
            << log.dump();
    }
}

// An endpoint slower than the deadline takes each request and answers after
// the client gave up: sent again at the same deadline, it would receive the
// same request for ever and nothing newer. The deadline grows, up to the
// retry period, until the request goes through; then the next requests
// follow.
TEST_F(ConnectorWithPeer, ASlowEndpointGetsARequestAFewTimesAtMostAndTheNextOnesFollow) {
    GrpcClientOptions options;
    options.singleMessageTimeout = 300;
    options.retryMessageSendTime = 1000;
    start(options);
    peer.answerLate(std::chrono::milliseconds(700));
    onLoop([&] { layer.onTwinUpdated({update("2_a", "a", {element(0, 1.0, 1000)})}); });
    onLoop([&] { layer.onTwinUpdated({update("2_b", "b", {element(0, 2.0, 1000)})}); });
    auto const names = [&] {
        std::vector<std::string> received;
        for (auto const& request : peer.received()) received.push_back(request.propertyName);
        return received;
    };
    ASSERT_TRUE(eventually([&] { return names().size() >= 2 && names().back() == "b"; }, 30s)) << log.dump();
    auto const got = names();
    auto const copies = std::count(got.begin(), got.end(), "a");
    std::printf("a slow endpoint received the first request %ld times\n", static_cast<long>(copies));
    // 300 ms, 600 ms: run out; 1000 ms: answered.
    EXPECT_LE(copies, 3);
    EXPECT_TRUE(log.contains("grpc-connector: The endpoint did not answer within 300 ms; its calls now wait up to "
                             "600 ms"))
        << log.dump();
}

// A call blocks the connector's loop up to its deadline, which grows to the
// retry period while the endpoint is slow. The service's stop cancels it
// (ServiceShutdown::loopBusy) instead of waiting it out.
TEST_F(ConnectorWithPeer, ACallInProgressEndsAtOnceWhenTheCallsAreCancelled) {
    GrpcClientOptions options;
    options.singleMessageTimeout = 30000;
    start(options);
    peer.answer(DeviceTwinPeer::Answer::Hold);
    auto const started = std::chrono::steady_clock::now();
    loop->callInContext([&] { layer.onTwinUpdated({update("2_a", "a", {element(0, 1.0, 1000)})}); });
    ASSERT_TRUE(peer.waitForArrived(1, 10s));
    layer.cancelCalls();
    // The loop is free again once the call has ended.
    onLoop([] {});
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("a held call ended %lld ms after it began, its deadline 30000 ms\n",
                static_cast<long long>(took.count()));
    EXPECT_LT(took, 10s);
    peer.answer(DeviceTwinPeer::Answer::Ok);
}

// An endpoint that comes back after an outage long enough for the channel's
// reconnect pauses to reach their limit (5 s) gets the buffer within seconds:
// the channel finds it again within a pause, and the buffer goes out once it
// has, not at the connector's next retry. The retry period is a minute here,
// so that a buffer that waited for the retry would come 49 s after the
// return: the two are told apart by far more than a loaded machine's delays.
// (The channel's pause limit is the same for every period of 5 s or more,
// the default 10 s among them.)
TEST_F(ConnectorWithPeer, DeliveryResumesWithinSecondsOfTheEndpointsReturn) {
    using Clock = std::chrono::steady_clock;
    constexpr auto RETRY_PERIOD = 60s;
    GrpcClientOptions options;
    options.retryMessageSendTime = std::chrono::milliseconds(RETRY_PERIOD).count();
    start(options);
    onLoop([&] { layer.onTwinUpdated({update("2_a", "a", {element(0, 1.0, 1000)})}); });
    ASSERT_TRUE(peer.waitForReceived(1, 10s));
    // A first connection retried on a loaded machine has a line of its own.
    auto const errorsBefore = log.count("grpc-connector: Error sending single value message: ");

    peer.stop();
    onLoop([&] { layer.onTwinUpdated({update("2_b", "b", {element(0, 2.0, 2000)})}); });
    ASSERT_TRUE(eventually(
        [&] { return log.count("grpc-connector: Error sending single value message: ") > errorsBefore; }, 10s))
        << log.dump();
    auto const failed = Clock::now();
    // The outage itself: 11 s, past the pauses' growth to their limit.
    std::this_thread::sleep_until(failed + 11s);

    ASSERT_TRUE(peer.restart()) << "the peer's port was taken meanwhile";
    auto const back = Clock::now();
    ASSERT_TRUE(peer.waitForReceived(2, RETRY_PERIOD + 30s));
    auto const resumed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
    RecordProperty("resumedAfterMs", static_cast<int>(resumed.count()));
    std::cout << "delivery resumed " << resumed.count() << " ms after the endpoint came back\n";
    // About 5 s at most on an idle machine; the retry would be 49 s.
    EXPECT_LT(resumed, (RETRY_PERIOD - 11s) / 2);
    EXPECT_EQ(peer.received().back().propertyName, "b");
}

// An endpoint takes requests up to a size. A time series above it goes out
// again in halves until each fits, and every value arrives in its order; a
// single value above it cannot be split and is dropped with a line naming its
// size. Neither holds back the requests behind it.
TEST(ConnectorWithSmallPeer, ARequestTooLargeForTheEndpointIsSplitOrDroppedAndTheQueueGoesOn) {
    DeviceTwinPeer peer(4096);
    LogCapture log;
    auto const loop = std::make_shared<ServiceAsioHandler>(ServiceName{"grpc-connector"});
    ArrayTags arrays;
    MessageLayer layer{loop};
    std::shared_ptr<void> const stopLoop(nullptr, [&](void*) { loop->stop(); });
    GrpcClientOptions options;
    options.endpoint = peer.endpoint();
    options.retryMessageSendTime = 100;
    layer.setTagInfo(arrays);
    layer.start(options);
    auto const onLoop = [&](auto fn) {
        loop->callInContextReturn<bool>([&] {
            fn();
            return true;
        });
    };

    // 40 text tags of 300 characters in one series (about 13 KB), and one
    // tag with 30 values of 300 characters (about 10 KB) in another.
    std::vector<TagUpdate> many;
    std::vector<std::string> expectedNames;
    for (int i = 0; i < 40; ++i) {
        auto const name = fmt::format("T{:02}", i);
        many.push_back(update("2_" + name, name, {element(0, std::string(300, 'a' + i % 26), 5000 + i)}));
        expectedNames.push_back(name);
    }
    std::vector<TagUpdate> oneTag;
    for (int i = 0; i < 30; ++i) oneTag.push_back(update("3_L", "L", {element(0, std::string(300, 'x'), 7000 + i)}));
    auto const tooLargeText = std::string(8000, 'z');
    onLoop([&] {
        layer.onTimeSeriesUpdated({{many.begin(), many.end()}});
        layer.onTimeSeriesUpdated({{oneTag.begin(), oneTag.end()}});
        layer.onTwinUpdated({update("4_Big", "Big", {element(0, tooLargeText, 1000)})});
        layer.onTwinUpdated({update("5_after", "after", {element(0, 1.0, 1000)})});
    });
    ASSERT_TRUE(log.waitFor("grpc-connector: Message of ", 30s)) << log.dump();
    ASSERT_TRUE(eventually(
        [&] {
            auto const received = peer.received();
            return !received.empty() && received.back().propertyName == "after";
        },
        30s))
        << log.dump();

    std::vector<std::string> seriesNames;
    std::vector<std::uint64_t> lTimes;
    for (auto const& request : peer.received()) {
        if (request.kind != DeviceTwinPeer::Received::Kind::TimeSeries) continue;
        ASSERT_TRUE(request.decoded);
        auto const base = request.timeSeries.base_timestamp().microseconds();
        for (auto const& property : request.timeSeries.properties()) {
            for (auto const& value : property.values()) {
                if (property.name() == "L") {
                    lTimes.push_back(value.has_timestamp() ? value.timestamp().microseconds() : base);
                } else {
                    seriesNames.push_back(property.name());
                    EXPECT_EQ(value.has_timestamp() ? value.timestamp().microseconds() : base,
                              static_cast<std::uint64_t>(5000 + std::stoi(property.name().substr(1))) * 1000);
                }
            }
        }
    }
    EXPECT_EQ(seriesNames, expectedNames);
    ASSERT_EQ(lTimes.size(), 30u);
    for (std::size_t i = 0; i < lTimes.size(); ++i) EXPECT_EQ(lTimes[i], (7000 + i) * 1000);
    for (auto const& request : peer.received()) EXPECT_NE(request.propertyName, "Big");
    EXPECT_EQ(log.count("grpc-connector: Message of "), 1u) << log.dump();
    EXPECT_TRUE(log.contains("bytes is larger than the endpoint takes and was dropped")) << log.dump();
}

// An endpoint that takes the requests and answers each with more than the
// connector reads: the answer is refused unread and the fault is the
// endpoint's, not the request's. Nothing is split, nothing dropped: the
// requests wait and go again whole, in their order, until the endpoint
// answers as its schema says; each failure has a line naming the answer.
TEST_F(ConnectorWithPeer, AnAnswerLargerThanTheConnectorReadsKeepsTheRequestsWholeUntilTheEndpointAnswersRightly) {
    peer.answerWithBytes(64 * 1024);
    GrpcClientOptions options;
    options.retryMessageSendTime = 100;
    start(options);
    // A series of 40 texts of 300 characters (about 13 KB) and a twin
    // property of 8000: both above the answer's limit, so that a refusal
    // of the answer taken for one of the request would split the one and
    // drop the other.
    std::vector<TagUpdate> many;
    for (int i = 0; i < 40; ++i) {
        auto const name = fmt::format("T{:02}", i);
        many.push_back(update("2_" + name, name, {element(0, std::string(300, 'a' + i % 26), 5000 + i)}));
    }
    onLoop([&] {
        layer.onTimeSeriesUpdated({{many.begin(), many.end()}});
        layer.onTwinUpdated({update("4_Big", "Big", {element(0, std::string(8000, 'z'), 1000)})});
        layer.onTwinUpdated({update("5_after", "after", {element(0, 1.0, 1000)})});
    });
    std::string const answerLine = "grpc-connector: The endpoint's answer to a time series of ";
    ASSERT_TRUE(log.waitFor(answerLine, 30s)) << log.dump();
    EXPECT_TRUE(log.contains("was more than the connector reads (Received message larger than max (65540 vs. 4096)); "
                             "the message is kept and sent again"))
        << log.dump();
    // Sent again: the endpoint took the series twice so far, answering wrongly.
    ASSERT_TRUE(peer.waitForReceived(2, 30s)) << log.dump();

    peer.answerWithBytes(0);
    ASSERT_TRUE(eventually(
        [&] {
            auto const received = peer.received();
            return !received.empty() && received.back().propertyName == "after";
        },
        30s))
        << log.dump();
    std::vector<std::string> order;
    for (auto const& request : peer.received()) {
        ASSERT_TRUE(request.decoded);
        if (request.kind == DeviceTwinPeer::Received::Kind::TimeSeries) {
            EXPECT_EQ(request.timeSeries.properties_size(), 40) << "a series went in parts";
            if (order.empty() || order.back() != "series") order.push_back("series");
        } else if (order.empty() || order.back() != request.propertyName) {
            order.push_back(request.propertyName);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"series", "Big", "after"}));
    EXPECT_EQ(loop->callInContextReturn<std::uint64_t>([&] { return layer.droppedTwinMessageCount(); }), 0u);
    EXPECT_FALSE(log.contains("dropped")) << log.dump();
    EXPECT_FALSE(log.contains("larger than the endpoint takes")) << log.dump();
}
