// The message layer with a fake device-twin client: what is sent at once,
// what waits in the retry buffer, the order of delivery and the log lines.
#include "ConnectorTestSupport.hpp"
#include "MessageLayer.hpp"

#include "ostreliiotconnector_interface.pb.h"

#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

using namespace OstrelIot;
using namespace OstrelIot::gRPCConnector;
using namespace OstrelIot::gRPCConnector::Testing;
using namespace std::chrono_literals;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::LogCapture;
namespace v1 = ostrel::iiot::v1;

namespace {

// A client whose endpoint is up or down as the test says. It names each
// delivered request: the property of a twin request, "series <first
// property>" of a time series.
class FakeClient : public IGrpcTelemetryClient {
public:
    void start(std::string const&) override {}
    grpc::Status send(SerializedRequest const& request, std::uint64_t timeout) override {
        {
            std::lock_guard lock(mutex);
            deadlines.push_back(timeout);
        }
        if (request.kind() == SerializedRequest::Kind::SingleValue) {
            v1::SendSingleValueMessageRequest twin;
            EXPECT_TRUE(twin.ParseFromString(request.bytes()));
            return attempt(twin.propertyname(), request.bytes().size());
        }
        v1::SendTimeSeriesMessageRequest series;
        EXPECT_TRUE(series.ParseFromString(request.bytes()));
        v1::TimeSeriesMessage message;
        EXPECT_TRUE(message.ParseFromString(series.timeseriesmessage()));
        return attempt("series " + message.properties(0).name(), request.bytes().size());
    }

    void cancel() override {}
    bool ready() override {
        std::lock_guard lock(mutex);
        ++readyQuestions;
        return up;
    }

    void setUp(bool endpointUp) {
        std::lock_guard lock(mutex);
        up = endpointUp;
    }
    // The endpoint answers this request with the code whenever it is up;
    // "{size}" in the message stands for the request's size in bytes.
    void refuse(std::string const& what, grpc::StatusCode code, std::string message = {}) {
        std::lock_guard lock(mutex);
        refusals[what] = {code, message.empty() ? "refused " + what : std::move(message)};
    }
    std::size_t readyQuestionsAsked() const {
        std::lock_guard lock(mutex);
        return readyQuestions;
    }
    std::vector<std::string> delivered() const {
        std::lock_guard lock(mutex);
        return deliveries;
    }
    std::size_t attempts() const {
        std::lock_guard lock(mutex);
        return tries;
    }
    // The deadline (ms) of every call, in order.
    std::vector<std::uint64_t> callDeadlines() const {
        std::lock_guard lock(mutex);
        return deadlines;
    }
    // The endpoint answers the next calls with these codes, then as before.
    void failNext(std::vector<grpc::StatusCode> codes) {
        std::lock_guard lock(mutex);
        failures.assign(codes.begin(), codes.end());
    }
    // What each attempt named, delivered or not.
    std::vector<std::string> attempted() const {
        std::lock_guard lock(mutex);
        return attempts_;
    }
    // Up for that many more deliveries, then down again.
    void upFor(std::size_t deliveries) {
        std::lock_guard lock(mutex);
        up = true;
        remaining = deliveries;
    }
    // Runs on the loop after each delivery, before the layer goes on.
    std::function<void(std::string const&)> onDelivered;

private:
    grpc::Status attempt(std::string const& what, std::size_t size) {
        {
            std::lock_guard lock(mutex);
            ++tries;
            attempts_.push_back(what);
            if (!up) return {grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses"};
            if (!failures.empty()) {
                auto const code = failures.front();
                failures.pop_front();
                return {code, "failed " + what};
            }
            if (auto const refusal = refusals.find(what); refusal != refusals.end()) {
                auto message = refusal->second.second;
                if (auto const at = message.find("{size}"); at != std::string::npos) {
                    message.replace(at, 6, std::to_string(size));
                }
                return {refusal->second.first, message};
            }
            deliveries.push_back(what);
            if (remaining && --*remaining == 0) up = false;
        }
        if (onDelivered) onDelivered(what);
        return grpc::Status::OK;
    }

    mutable std::mutex mutex;
    bool up = true;
    std::optional<std::size_t> remaining;
    std::size_t tries = 0;
    std::vector<std::string> attempts_;
    std::size_t readyQuestions = 0;
    std::vector<std::string> deliveries;
    std::map<std::string, std::pair<grpc::StatusCode, std::string>> refusals;
    std::vector<std::uint64_t> deadlines;
    std::deque<grpc::StatusCode> failures;
};

class TestMessageLayer : public MessageLayer {
public:
    TestMessageLayer(std::shared_ptr<ServiceAsioHandler> loop, std::shared_ptr<FakeClient> client)
        : MessageLayer(std::move(loop)), client(std::move(client)) {}

protected:
    std::shared_ptr<IGrpcTelemetryClient> startTelemetryClient() override { return client; }

private:
    std::shared_ptr<FakeClient> client;
};

constexpr char const* SEND_ERROR = "grpc-connector: Error sending single value message: ";
constexpr char const* SERIES_ERROR = "grpc-connector: Error sending time series message: ";
constexpr char const* OVERFLOW_LINE = "grpc-connector: Message buffer overflow, message lost.";
constexpr char const* ALL_PROCESSED = "grpc-connector: All queued messages processed";
constexpr char const* REFUSED = "grpc-connector: Message refused by the endpoint and dropped after ";

class MessageLayerTest : public ::testing::Test {
protected:
    void TearDown() override { loop->stop(); }

    void start(std::uint32_t bufferSize, std::uint64_t retryTime) {
        GrpcClientOptions options;
        options.messageBufferSize = bufferSize;
        options.retryMessageSendTime = retryTime;
        start(options);
    }
    void start(GrpcClientOptions const& options) {
        layer.setTagInfo(arrays);
        layer.start(options);
    }
    // The layer lives on the service's loop: every call goes there.
    template <class Fn>
    auto onLoop(Fn fn) {
        return loop->callInContextReturn<decltype(fn())>(fn);
    }
    void sendTwin(std::vector<std::string> const& names) {
        std::vector<TagUpdate> updates;
        for (auto const& name : names) updates.push_back(update("2_" + name, name, {element(0, 1.0, 1000)}));
        onLoop([&] {
            layer.onTwinUpdated(updates);
            return true;
        });
    }
    void sendSeries(std::string const& name) {
        onLoop([&] {
            layer.onTimeSeriesUpdated({{update("2_" + name, name, {element(0, 1.0, 1000)})}});
            return true;
        });
    }
    std::size_t buffered() {
        return onLoop([&] { return layer.getBufferedMessageCount(); });
    }
    std::uint64_t bufferedBytes() {
        return onLoop([&] { return layer.bufferedBytes(); });
    }

    LogCapture log;
    std::shared_ptr<ServiceAsioHandler> loop = std::make_shared<ServiceAsioHandler>(ServiceName{"grpc-connector"});
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    ArrayTags arrays;
    TestMessageLayer layer{loop, client};
};

}  // namespace

TEST_F(MessageLayerTest, AReachableEndpointGetsEveryRequestAtOnceAndNothingIsLogged) {
    start(1000, 10000);
    sendTwin({"Level", "Speed"});
    sendSeries("Level");
    EXPECT_THAT(client->delivered(), ::testing::ElementsAre("Level", "Speed", "series Level"));
    EXPECT_EQ(buffered(), 0u);
    EXPECT_FALSE(log.contains("grpc-connector:")) << log.dump();
}

TEST_F(MessageLayerTest, AnOutageBuffersTheRequestsLogsOnceAndDeliversThemInOrderWhenTheEndpointReturns) {
    // A retry every 500 ms: one may come before the first checks on a slow
    // (sanitised, loaded) machine, which they allow for.
    start(1000, 500);
    client->setUp(false);
    sendTwin({"Level", "Speed"});
    sendSeries("Level");
    // Only the first request was tried, and tried again by any retry that a
    // slow machine let come already; the others queued behind it untried.
    EXPECT_THAT(client->attempted(), ::testing::Each(::testing::Eq("Level")));
    EXPECT_GE(client->attempts(), 1u);
    EXPECT_EQ(buffered(), 3u);
    EXPECT_EQ(log.count(SEND_ERROR), 1u) << log.dump();
    EXPECT_TRUE(log.containsExactly(std::string(SEND_ERROR) + "failed to connect to all addresses")) << log.dump();
    EXPECT_EQ(log.count(SERIES_ERROR), 0u) << log.dump();
    // At debug level each request kept says so, with the number waiting.
    for (auto const* kept : {"single value message waits for the endpoint, 1 waiting",
                             "single value message waits for the endpoint, 2 waiting",
                             "time series message waits for the endpoint, 3 waiting"}) {
        EXPECT_TRUE(log.containsExactly(std::string("grpc-connector: ") + kept)) << log.dump();
    }

    // Retries go on without a word while the endpoint stays away.
    ASSERT_TRUE(eventually([&] { return client->attempts() >= 4; }, 10s));
    EXPECT_EQ(log.count("grpc-connector: Error"), 1u) << log.dump();
    EXPECT_EQ(log.count("waits for the endpoint"), 3u) << log.dump();
    EXPECT_EQ(buffered(), 3u);

    client->setUp(true);
    ASSERT_TRUE(log.waitFor(ALL_PROCESSED, 10s)) << log.dump();
    EXPECT_THAT(client->delivered(), ::testing::ElementsAre("Level", "Speed", "series Level"));
    EXPECT_EQ(buffered(), 0u);
    EXPECT_EQ(log.count(ALL_PROCESSED), 1u);

    // The next outage is a new one: it is logged again.
    client->setUp(false);
    sendSeries("Speed");
    EXPECT_EQ(log.count(SERIES_ERROR), 1u) << log.dump();
}

TEST_F(MessageLayerTest, RequestsQueuedWhileTheBufferDrainsAreNoErrorsButANewOutageIs) {
    start(1000, 20);
    client->setUp(false);
    sendTwin({"a", "b", "c"});
    ASSERT_EQ(log.count("grpc-connector: Error"), 1u) << log.dump();

    // The endpoint is back: while the buffer drains, new series queue
    // behind it without being tried, and that is not an error.
    client->onDelivered = [this](std::string const& what) {
        if (what == "a")
            loop->callInContext([this] { layer.onTimeSeriesUpdated({{update("2_d", "d", {element(0, 1.0, 1000)})}}); });
    };
    client->upFor(2);
    // After two deliveries the endpoint is away again: a new outage, one
    // new line, from the retry that finds it gone.
    ASSERT_TRUE(eventually([&] { return log.count(SEND_ERROR) == 2; }, 10s)) << log.dump();
    EXPECT_THAT(client->delivered(), ::testing::ElementsAre("a", "b"));

    client->onDelivered = nullptr;
    client->setUp(true);
    ASSERT_TRUE(log.waitFor(ALL_PROCESSED, 10s)) << log.dump();
    EXPECT_THAT(client->delivered(), ::testing::ElementsAre("a", "b", "c", "series d"));
    EXPECT_EQ(log.count("grpc-connector: Error"), 2u) << log.dump();
    EXPECT_FALSE(log.contains("No send done")) << log.dump();
}

TEST_F(MessageLayerTest, AFullBufferDropsTheNewestRequestsWithOneLinePerFill) {
    struct Case {
        std::uint32_t bufferSize;
        std::size_t buffered;
        std::size_t attempts;  // of four requests while the endpoint is away
    };
    // Size 0 holds nothing, so each request is tried and lost, and no retry
    // chain ever begins.
    for (auto const [bufferSize, expectedBuffered, expectedAttempts] :
         std::vector<Case>{{0, 0, 4}, {1, 1, 1}, {2, 2, 1}}) {
        SCOPED_TRACE("messageBufferSize " + std::to_string(bufferSize));
        auto const caseLoop = std::make_shared<ServiceAsioHandler>(ServiceName{"grpc-connector"});
        auto const caseClient = std::make_shared<FakeClient>();
        TestMessageLayer caseLayer{caseLoop, caseClient};
        GrpcClientOptions options;
        options.messageBufferSize = bufferSize;
        options.retryMessageSendTime = 600'000;  // no retry within the test
        caseLayer.start(options);
        caseClient->setUp(false);
        log.clear();
        auto const buffered = caseLoop->callInContextReturn<std::size_t>([&] {
            caseLayer.onTwinUpdated({update("2_a", "a", {element(0, 1.0, 0)}), update("2_b", "b", {element(0, 1.0, 0)}),
                                     update("2_c", "c", {element(0, 1.0, 0)}),
                                     update("2_d", "d", {element(0, 1.0, 0)})});
            return caseLayer.getBufferedMessageCount();
        });
        caseLoop->stop();
        EXPECT_EQ(buffered, expectedBuffered);
        EXPECT_EQ(caseClient->attempts(), expectedAttempts);
        EXPECT_EQ(log.count(OVERFLOW_LINE), 1u) << log.dump();
        EXPECT_EQ(log.count(SEND_ERROR), 1u) << log.dump();
    }
}

TEST_F(MessageLayerTest, TheOverflowLineReturnsOnceARequestWasBufferedAgain) {
    start(2, 20);
    client->setUp(false);
    sendTwin({"a", "b", "c", "d"});
    EXPECT_EQ(log.count(OVERFLOW_LINE), 1u) << log.dump();
    client->setUp(true);
    ASSERT_TRUE(log.waitFor(ALL_PROCESSED, 10s)) << log.dump();
    EXPECT_THAT(client->delivered(), ::testing::ElementsAre("a", "b"));

    client->setUp(false);
    sendTwin({"e", "f", "g"});
    EXPECT_EQ(log.count(OVERFLOW_LINE), 2u) << log.dump();
    EXPECT_EQ(buffered(), 2u);
}

TEST_F(MessageLayerTest, RequestsBeforeTheStartAreDroppedWithALineEachTime) {
    sendTwin({"Level"});
    sendSeries("Level");
    EXPECT_EQ(log.count("grpc-connector: ConnectorClient is null. Need start call."), 2u) << log.dump();
    EXPECT_EQ(client->attempts(), 0u);
}

TEST_F(MessageLayerTest, ABufferSizeBeyondTheLimitFailsTheStart) {
    GrpcClientOptions options;
    options.messageBufferSize = MessageLayer::MAX_MESSAGE_BUFFER_SIZE + 1;
    EXPECT_THROW(layer.start(options), std::length_error);
    options.messageBufferSize = MessageLayer::MAX_MESSAGE_BUFFER_SIZE;
    EXPECT_NO_THROW(layer.start(options));
    EXPECT_EQ(layer.bufferCapacity(), MessageLayer::MAX_MESSAGE_BUFFER_SIZE);
}

// A time series of many tags is large: a buffer bounded only in requests
// would hold hundreds of megabytes for an endpoint that is away. Whichever
// bound is reached first, the newest request is dropped, one line per fill.
TEST_F(MessageLayerTest, TheBufferIsBoundedInBytesAsWellAsInRequests) {
    std::vector<TagFieldValue> values;
    std::vector<TagUpdate> tags;
    for (int i = 0; i < 10'000; ++i) {
        tags.push_back(update("2_" + std::to_string(i), "Tag" + std::to_string(i), {element(0, i * 1.5, 1000 + i)}));
    }
    GrpcClientOptions options;
    options.retryMessageSendTime = 600'000;  // no retry within the test
    options.messageBufferBytes = 4 * 1024 * 1024;
    start(options);
    client->setUp(false);
    auto const series = [&](std::size_t count) {
        onLoop([&] {
            for (std::size_t n = 0; n < count; ++n) layer.onTimeSeriesUpdated({{tags.begin(), tags.end()}});
            return true;
        });
    };
    series(1);
    auto const size = bufferedBytes();
    ASSERT_GT(size, 300'000u) << "a series of 10,000 tags";
    series(29);
    auto const fitting = options.messageBufferBytes / size;
    EXPECT_EQ(buffered(), fitting);
    EXPECT_EQ(bufferedBytes(), fitting * size);
    EXPECT_LE(bufferedBytes(), options.messageBufferBytes);
    EXPECT_EQ(log.count(OVERFLOW_LINE), 1u) << log.dump();

    // A small request still fits where a large one did not.
    sendTwin({"Level"});
    EXPECT_EQ(buffered(), fitting + 1);
    EXPECT_EQ(log.count(OVERFLOW_LINE), 1u) << log.dump();

    // The bytes are given back as the buffer drains.
    client->setUp(true);
    ASSERT_TRUE(log.waitFor(ALL_PROCESSED, 30s)) << log.dump();
    EXPECT_EQ(bufferedBytes(), 0u);
    EXPECT_EQ(client->delivered().size(), fitting + 1);
}

// A request the endpoint refuses for itself would be refused at every retry,
// and at the head of the buffer it would hold back everything behind it: it
// is dropped at once. One failed with a status that may be about the request
// or the endpoint is tried MAX_TRIES times apart, then dropped, and the
// others do not wait for its tries. A failure of the endpoint passes, and
// the request waits for as long as it lasts. Each drop is one line naming
// the request and the status.
TEST_F(MessageLayerTest, EachStatusHoldsTheQueueOnlyAsLongAsItMayPass) {
    constexpr std::size_t FOR_EVER = 0;
    struct Case {
        grpc::StatusCode code;
        char const* name;
        std::size_t tries;  // before the request is dropped
    };
    for (auto const& [code, name, tries] : std::vector<Case>{
             {grpc::StatusCode::INVALID_ARGUMENT, "INVALID_ARGUMENT", 1},
             {grpc::StatusCode::UNIMPLEMENTED, "UNIMPLEMENTED", 1},
             {grpc::StatusCode::FAILED_PRECONDITION, "FAILED_PRECONDITION", 1},
             {grpc::StatusCode::OUT_OF_RANGE, "OUT_OF_RANGE", 1},
             {grpc::StatusCode::UNKNOWN, "UNKNOWN", MessageLayer::MAX_TRIES},
             {grpc::StatusCode::INTERNAL, "INTERNAL", MessageLayer::MAX_TRIES},
             {grpc::StatusCode::ABORTED, "ABORTED", MessageLayer::MAX_TRIES},
             {grpc::StatusCode::DATA_LOSS, "DATA_LOSS", MessageLayer::MAX_TRIES},
             {grpc::StatusCode::PERMISSION_DENIED, "PERMISSION_DENIED", FOR_EVER},
             {grpc::StatusCode::UNAUTHENTICATED, "UNAUTHENTICATED", FOR_EVER},
             {grpc::StatusCode::UNAVAILABLE, "UNAVAILABLE", FOR_EVER},
             {grpc::StatusCode::DEADLINE_EXCEEDED, "DEADLINE_EXCEEDED", FOR_EVER},
             {grpc::StatusCode::RESOURCE_EXHAUSTED, "RESOURCE_EXHAUSTED", FOR_EVER},
         }) {
        SCOPED_TRACE(name);
        auto const caseLoop = std::make_shared<ServiceAsioHandler>(ServiceName{"grpc-connector"});
        auto const caseClient = std::make_shared<FakeClient>();
        TestMessageLayer caseLayer{caseLoop, caseClient};
        // The loop stops before the layer its timers call goes.
        std::shared_ptr<void> const stopLoop(nullptr, [&](void*) { caseLoop->stop(); });
        GrpcClientOptions options;
        options.retryMessageSendTime = 100;
        caseLayer.start(options);
        log.clear();
        auto const twin = [&](std::vector<std::string> const& names) {
            caseLoop->callInContextReturn<bool>([&] {
                std::vector<TagUpdate> updates;
                for (auto const& tag : names) updates.push_back(update("2_" + tag, tag, {element(0, 1.0, 1000)}));
                caseLayer.onTwinUpdated(updates);
                return true;
            });
        };
        auto const bufferedNow = [&] {
            return caseLoop->callInContextReturn<std::size_t>([&] { return caseLayer.getBufferedMessageCount(); });
        };
        auto const apartNow = [&] {
            return caseLoop->callInContextReturn<std::size_t>([&] { return caseLayer.retriedApartCount(); });
        };
        auto const dropLine = fmt::format("{}{} {}: twin property \"bad\": {} (refused bad)", REFUSED, tries,
                                          tries == 1 ? "try" : "tries", name);

        caseClient->refuse("bad", code);
        twin({"a", "bad", "c"});
        if (tries != FOR_EVER) {
            // Dropped at once, or waiting apart; the others go out.
            EXPECT_EQ(bufferedNow(), 0u);
            EXPECT_THAT(caseClient->delivered(), ::testing::ElementsAre("a", "c"));
        } else {
            EXPECT_EQ(bufferedNow(), 2u);
        }
        if (tries == FOR_EVER) {
            // It stays first in the buffer, retried, and holds the others back.
            ASSERT_TRUE(eventually([&] { return caseClient->attempts() >= 2 + 2 * MessageLayer::MAX_TRIES; }, 10s));
            EXPECT_EQ(bufferedNow(), 2u);
            EXPECT_THAT(caseClient->delivered(), ::testing::ElementsAre("a"));
            EXPECT_EQ(log.count(REFUSED), 0u) << log.dump();
            continue;
        }
        // Tried as often as the status allows, then dropped with one line;
        // the queue goes on behind it.
        ASSERT_TRUE(eventually([&] { return bufferedNow() == 0u && apartNow() == 0u; }, 10s)) << log.dump();
        EXPECT_THAT(caseClient->delivered(), ::testing::ElementsAre("a", "c"));
        EXPECT_EQ(caseClient->attempts(), 2 + tries);
        EXPECT_EQ(log.count(REFUSED), 1u) << log.dump();
        EXPECT_TRUE(log.containsExactly(dropLine)) << log.dump();

        // At the head of the buffer after an outage: the requests behind it
        // go out all the same, and its drop is a line again.
        caseClient->setUp(false);
        twin({"bad", "d", "e"});
        caseClient->setUp(true);
        ASSERT_TRUE(eventually([&] { return bufferedNow() == 0u && apartNow() == 0u; }, 10s)) << log.dump();
        EXPECT_THAT(caseClient->delivered(), ::testing::ElementsAre("a", "c", "d", "e"));
        EXPECT_EQ(log.count(REFUSED), 2u) << log.dump();
    }
}

// A request the endpoint fails with a status that may be its own waits
// apart for its next try: the requests behind it, and those made while it
// waits, go out at once. Its tries wait while the endpoint is away, and
// the requests apart count against the buffer's bound: one that finds no
// room is dropped at its first failure.
TEST_F(MessageLayerTest, ARequestFailedForItselfWaitsApartAndHoldsNothingBehindIt) {
    start(3, 1000);
    for (auto const* name : {"p1", "p2", "p3", "p4"}) client->refuse(name, grpc::StatusCode::UNKNOWN);
    auto const apart = [&] { return onLoop([&] { return layer.retriedApartCount(); }); };
    auto const attemptsOf = [&](std::string const& name) {
        auto const all = client->attempted();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
    };

    sendTwin({"p1", "a"});
    sendSeries("S");
    EXPECT_THAT(client->delivered(), ::testing::ElementsAre("a", "series S"));
    EXPECT_EQ(buffered(), 0u);
    EXPECT_EQ(apart(), 1u);
    EXPECT_TRUE(log.contains("grpc-connector: The endpoint failed twin property \"p1\" (UNKNOWN: refused p1); it "
                             "is tried again in 1000 ms, the others go on"))
        << log.dump();

    // The endpoint goes away: "b" waits for it, and p1 is not tried, also
    // past its time (the channel is asked four times a second), until "b"
    // is through.
    client->setUp(false);
    sendTwin({"b"});
    ASSERT_EQ(buffered(), 1u);
    auto const triedBefore = attemptsOf("p1");
    auto const asked = client->readyQuestionsAsked();
    ASSERT_TRUE(eventually([&] { return client->readyQuestionsAsked() >= asked + 6; }, 30s));
    EXPECT_EQ(attemptsOf("p1"), triedBefore);
    client->setUp(true);
    ASSERT_TRUE(eventually([&] { return apart() == 0u && buffered() == 0u; }, 30s)) << log.dump();
    EXPECT_THAT(client->delivered(), ::testing::ElementsAre("a", "series S", "b"));
    EXPECT_EQ(attemptsOf("p1"), MessageLayer::MAX_TRIES);
    EXPECT_TRUE(log.containsExactly(
        fmt::format("{}3 tries: twin property \"p1\": UNKNOWN (refused p1)", REFUSED)))
        << log.dump();

    // Three requests fill the buffer of three: the fourth refused is
    // dropped at once, and the request behind it goes out.
    sendTwin({"p1", "p2", "p3", "p4", "c"});
    EXPECT_THAT(client->delivered(), ::testing::ElementsAre("a", "series S", "b", "c"));
    EXPECT_EQ(apart(), 3u);
    EXPECT_TRUE(log.containsExactly(fmt::format("{}1 try: twin property \"p4\": UNKNOWN (refused p4)", REFUSED)))
        << log.dump();
    ASSERT_TRUE(eventually([&] { return apart() == 0u; }, 30s)) << log.dump();
    for (auto const* name : {"p2", "p3"}) EXPECT_EQ(attemptsOf(name), MessageLayer::MAX_TRIES) << name;
    EXPECT_EQ(attemptsOf("p1"), 2 * MessageLayer::MAX_TRIES);
    EXPECT_EQ(attemptsOf("p4"), 1u);
}

// A call that ran out of time may have reached an endpoint that is still
// at it: the next calls wait twice as long each time, up to the retry
// period, and the configured deadline holds again once the endpoint
// answers within it.
TEST_F(MessageLayerTest, ACallThatRanOutOfTimeMakesTheNextOnesWaitLongerUpToTheRetryPeriod) {
    GrpcClientOptions options;
    options.singleMessageTimeout = 100;
    options.retryMessageSendTime = 400;
    start(options);
    client->failNext({grpc::StatusCode::DEADLINE_EXCEEDED, grpc::StatusCode::DEADLINE_EXCEEDED,
                      grpc::StatusCode::DEADLINE_EXCEEDED, grpc::StatusCode::DEADLINE_EXCEEDED});
    sendTwin({"Level"});
    ASSERT_TRUE(eventually([&] { return client->delivered().size() == 1; }, 10s)) << log.dump();
    sendTwin({"Speed"});
    EXPECT_THAT(client->callDeadlines(), ::testing::ElementsAre(100, 200, 400, 400, 400, 100));
    EXPECT_TRUE(log.contains("grpc-connector: The endpoint did not answer within 100 ms; its calls now wait up to "
                             "200 ms"))
        << log.dump();
}

// With every series too large for the endpoint, each one is split down to
// single properties, which are dropped, and the buffer empties once per
// series: its line is held to the repeat limiter's budget.
TEST_F(MessageLayerTest, TheLinesOfABufferThatEmptiesAgainAndAgainAreLimited) {
    start(1000, 10000);
    for (auto const* name : {"series A", "series B"}) {
        client->refuse(name, grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max ({size} vs. 8)");
    }
    constexpr std::size_t SERIES = 3 * LogRepeatLimiter::MAX_LINES;
    for (std::size_t i = 0; i < SERIES; ++i) {
        onLoop([&] {
            layer.onTimeSeriesUpdated(
                {{update("2_A", "A", {element(0, 1.0, 1000)}), update("2_B", "B", {element(0, 2.0, 1000)})}});
            return true;
        });
        ASSERT_TRUE(eventually([&] { return buffered() == 0u; }, 10s));
    }
    EXPECT_EQ(client->attempts(), 3 * SERIES) << "each series and its two halves";
    EXPECT_EQ(log.count(ALL_PROCESSED), LogRepeatLimiter::MAX_LINES) << log.dump();
    EXPECT_LE(log.count("is larger than the endpoint takes and was dropped"), LogRepeatLimiter::MAX_LINES);
}

// The retry period may be long; the channel finds a returning endpoint
// within seconds, and the buffer goes out as soon as it has.
TEST_F(MessageLayerTest, TheBufferGoesOutAsSoonAsTheEndpointIsBackNotAtTheNextRetry) {
    start(1000, 600'000);
    client->setUp(false);
    sendTwin({"a", "b"});
    ASSERT_EQ(buffered(), 2u);
    // The channel is asked, not the endpoint: no attempt while it is away.
    ASSERT_TRUE(eventually([&] { return client->readyQuestionsAsked() >= 3; }, 10s));
    EXPECT_EQ(client->attempts(), 1u);

    client->setUp(true);
    ASSERT_TRUE(log.waitFor(ALL_PROCESSED, 10s)) << log.dump();
    EXPECT_THAT(client->delivered(), ::testing::ElementsAre("a", "b"));
}
