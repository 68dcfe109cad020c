// Subscriptions against the node-opcua test server on loopback: monitored
// items in bulk, data changes, keep-alives, and a server that goes away.
#include "ostrel/opcua/OpcUaClient.hpp"
#include "ostrel/testing/OpcUaTestServer.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>

namespace OstrelIot::OpcUa {
namespace {

using B = BuiltinType;
using Clock = std::chrono::steady_clock;

// Looks up the index under which the server lists the test namespace. Node 2255 in namespace 0 is
// the standard NamespaceArray, and a URI's position in that array is the index that node ids
// carry.
std::uint16_t testNamespace(OpcUaClient& client) {
    Variant namespaces;
    EXPECT_EQ(client.readValueAttribute(NodeId(0, 2255), namespaces), StatusCodes::Good);
    auto const& uris = namespaces.elements<B::String>();
    auto const found = std::find(uris.begin(), uris.end(), "urn:ostrel:test");
    EXPECT_NE(found, uris.end());
    // The distance from the start is the namespace index: a URI in third place gives 2. The checks
    // above are EXPECTs because gtest's ASSERT macros need a function that returns void.
    return static_cast<std::uint16_t>(found - uris.begin());
}

// What the callbacks of one subscription saw.
struct Received {
    // The data callback adds an entry when a handle first reports, so the size counts the handles
    // heard from. Reading a handle with operator[] adds an empty entry as well, so a test that
    // proves silence has to use count().
    std::map<std::uint32_t, std::vector<DataValue>> values;  // by client handle
    std::size_t keepAlives = 0;
    std::vector<StatusCode> statusChanges;

    // The lambdas hold this, so the object must stay at its address while the client is run.
    // Copying or moving it would leave the callbacks filling the old object.
    SubscriptionCallbacks callbacks() {
        SubscriptionCallbacks callbacks;
        // The first argument is left unnamed and unused. One Received therefore belongs to one
        // subscription: two subscriptions that use the same client handles would mix their values
        // under one key.
        callbacks.dataChange = [this](std::uint32_t, std::uint32_t handle, DataValue const& value) {
            values[handle].push_back(value);
        };
        callbacks.keepAlive = [this](std::uint32_t) { ++keepAlives; };
        callbacks.statusChange = [this](std::uint32_t, StatusCode status) { statusChanges.push_back(status); };
        return callbacks;
    }
};

// Runs the client until the condition holds; false when it does not within
// the limit or the connection breaks.
template <typename Condition>
bool runUntil(OpcUaClient& client, Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The steady clock keeps the limit right when the machine's wall time is set during a test.
    auto const until = Clock::now() + limit;
    // The condition is tested before the client runs, so something that already arrived inside an
    // earlier call ends the wait without another pass.
    while (!condition()) {
        // The limit is tested first, so the client is not run again once the time is up. A pass
        // that began just before the limit may still overrun it a little.
        if (Clock::now() > until || client.runIterate(50) != StatusCodes::Good) {
            // The condition gets a last look because the pass that failed may have fulfilled it
            // through its callbacks. The tests that wait for a closed channel depend on this: the
            // pass that reports the closing can itself return a bad status.
            return condition();
        }
    }
    return true;
}

// Builds the request the tests share. With 100 ms and a count of 3, a quiet subscription is due a
// keep-alive about every 300 ms, provided the server grants the values asked for.
CreateSubscriptionRequest subscriptionRequest(double publishingMs, std::uint32_t keepAliveCount = 10) {
    CreateSubscriptionRequest request;
    request.requestedPublishingInterval = publishingMs;
    // The lifetime is counted in publishing intervals: 10000 of them at 100 ms are 1000 seconds.
    // That is far longer than the waits here, so a slow test machine does not make the
    // subscription expire by itself.
    request.requestedLifetimeCount = 10000;
    request.requestedMaxKeepAliveCount = keepAliveCount;
    return request;
}

// The client handle is chosen by the test and comes back with each value, where it becomes the key
// in Received::values. The server's own id for the item is a different number, returned in the
// create result.
MonitoredItemCreateRequest item(NodeId node, std::uint32_t clientHandle) {
    MonitoredItemCreateRequest request;
    request.itemToMonitor.nodeId = std::move(node);
    request.requestedParameters.clientHandle = clientHandle;
    request.requestedParameters.samplingInterval = 250;
    return request;
}

// Creates 10,000 items with one call and checks the joined answer, the first values and the
// changes after them. At 800 items per request this takes at least 13 requests, the last of them
// not full.
TEST(OpcUaSubscriptions, TenThousandItemsInSeveralRequestsReportEveryChange) {
    constexpr std::uint32_t itemCount = 10000;
    OstrelIot::Testing::OpcUaTestServer server({"--changing", std::to_string(itemCount)});
    // The node server takes seconds for a request of 800 items on a loaded
    // machine; a call that outlasts its time-out closes the channel.
    ClientConfig config;
    config.timeoutMs = 60'000;
    OpcUaClient client(config);
    ASSERT_EQ(client.connect(server.url()), StatusCodes::Good);
    auto const ns = testNamespace(client);

    Received received;
    auto request = subscriptionRequest(200);
    // The subscription is made before its items, since their request has to name the
    // subscription's id.
    auto const subscription = client.createSubscription(request, received.callbacks());
    ASSERT_EQ(subscription.responseHeader.serviceResult, StatusCodes::Good);

    // The server takes at most 800 items per request: the client splits.
    CreateMonitoredItemsRequest items;
    items.subscriptionId = subscription.subscriptionId;
    items.timestampsToReturn = TimestampsToReturn::Both;
    for (std::uint32_t i = 0; i < itemCount; ++i) {
        // The handle equals the number in the node's name, so "Changing.42" reports under 42. The
        // checks on handles and values further down build on this.
        items.itemsToCreate.push_back(item(NodeId::string(ns, "Changing." + std::to_string(i)), i));
    }
    auto const created = client.createMonitoredItems(items);
    // A good service result speaks for the call as a whole; whether a single item was accepted
    // stands in its own result, checked in the loop below.
    ASSERT_EQ(created.responseHeader.serviceResult, StatusCodes::Good);
    ASSERT_EQ(created.results.size(), itemCount);
    // A set drops duplicates. If the joining of the partial answers repeated one part, the number
    // of results could still be right, but the set would hold fewer than 10,000 ids.
    std::set<std::uint32_t> ids;
    for (auto const& result : created.results) {
        ASSERT_EQ(result.statusCode, StatusCodes::Good) << statusCodeName(result.statusCode);
        ids.insert(result.monitoredItemId);
    }
    EXPECT_EQ(ids.size(), itemCount);

    // Every item reports its first value, then at least one change (10,000
    // items from the test server take long on a loaded machine).
    ASSERT_TRUE(runUntil(
        client,
        [&] {
            // The size is compared first because it is cheap. The walk over all entries starts
            // once each handle has reported, and it stops at the first one that still lacks a
            // change.
            if (received.values.size() < itemCount) {
                return false;
            }
            for (auto const& [handle, values] : received.values) {
                if (values.size() < 2) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(120)))
        << received.values.size() << " items reported";
    for (auto const& [handle, values] : received.values) {
        // At least 10,000 different handles were counted above. With each of them below 10,000
        // they must be exactly 0 to 9999, so no item is missing and none is foreign.
        ASSERT_LT(handle, itemCount);
        for (auto const& value : values) {
            ASSERT_EQ(value.statusOrGood(), StatusCodes::Good);
            ASSERT_TRUE(value.sourceTimestamp.has_value());
            // The type is checked before the values are read as Double below. ASSERT ends the test
            // here, so the reads never meet an empty value.
            ASSERT_TRUE(value.value.has_value() && value.value->type() == B::Double);
        }
        // Each value of the server's tick is the tick plus the handle.
        auto const& last = values.back();
        // The wait above ended with at least two values for each handle, so size() - 2 cannot run
        // below zero.
        auto const& previous = values[values.size() - 2];
        // The handle is the same in both values, so their difference is that of the ticks. A
        // greater last value shows that changes arrive in order and that none is delivered twice
        // at the end.
        EXPECT_GT(last.value->value<B::Double>(), previous.value->value<B::Double>());
        EXPECT_GT(*last.sourceTimestamp, *previous.sourceTimestamp);
    }
    EXPECT_TRUE(received.statusChanges.empty());

    // The empty first braces leave the request header at its defaults; the second list holds the
    // ids to delete.
    auto const deleted = client.deleteSubscriptions(DeleteSubscriptionsRequest{{}, {subscription.subscriptionId}});
    ASSERT_EQ(deleted.responseHeader.serviceResult, StatusCodes::Good);
    ASSERT_EQ(deleted.results.size(), 1u);
    // Deleting is answered per id, so the result in the list has to be checked besides the service
    // result.
    EXPECT_EQ(deleted.results.front(), StatusCodes::Good);
    EXPECT_EQ(client.subscriptionCount(), 0u);
    // The session goes on without subscriptions.
    Variant value;
    EXPECT_EQ(client.readValueAttribute(NodeId(0, 2255), value), StatusCodes::Good);
    // With no subscription left the client has nothing to receive, and running it must still count
    // as success rather than as a broken connection.
    EXPECT_EQ(client.runIterate(100), StatusCodes::Good);
}

// One server process serves all tests of the suite, while each test gets a new client and session.
// What a test writes stays in the server for the tests after it, so they should not count on a
// node's starting value.
class OpcUaSubscriptionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The raw pointer takes over ownership from the unique_ptr, and TearDownTestSuite deletes
        // it. When the start fails the pointer may be null, and startFailure then supplies the
        // reason shown by SetUp.
        server = OstrelIot::Testing::OpcUaTestServer::startForSuite(startFailure).release();
    }
    static void TearDownTestSuite() {
        // The hook runs after a failed start too, so the pointer is tested before stop(); delete
        // accepts null by itself.
        if (server) server->stop();
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the
        // connection and ns without checking them again.
        ASSERT_NE(server, nullptr) << startFailure;
        ASSERT_EQ(connectedClient.connect(server->url()), StatusCodes::Good);
        ns = testNamespace(connectedClient);
    }

    static OstrelIot::Testing::OpcUaTestServer* server;
    static std::string startFailure;
    // gtest constructs a new fixture object per test, so no subscription or session passes from
    // one test to the next through this client.
    OpcUaClient connectedClient;
    std::uint16_t ns = 0;
};

OstrelIot::Testing::OpcUaTestServer* OpcUaSubscriptionTest::server = nullptr;
std::string OpcUaSubscriptionTest::startFailure;

// Follows one item through its life: first value, a written change, then silence with keep-alives.
// A second item on a node that does not exist shows that a refused item leaves its neighbour
// working.
TEST_F(OpcUaSubscriptionTest, WrittenValueArrivesWithStatusAndSourceTimeThenKeepAlives) {
    Received received;
    auto request = subscriptionRequest(100, 3);
    auto const subscription = connectedClient.createSubscription(request, received.callbacks());
    ASSERT_EQ(subscription.responseHeader.serviceResult, StatusCodes::Good);
    CreateMonitoredItemsRequest items;
    items.subscriptionId = subscription.subscriptionId;
    items.itemsToCreate = {item(NodeId::string(ns, "Int32"), 7), item(NodeId::string(ns, "NoSuchNode"), 8)};
    auto const created = connectedClient.createMonitoredItems(items);
    ASSERT_EQ(created.responseHeader.serviceResult, StatusCodes::Good);
    ASSERT_EQ(created.results.size(), 2u);
    EXPECT_EQ(created.results[0].statusCode, StatusCodes::Good);
    // Results stand in the order of the request, so index 1 belongs to "NoSuchNode". The service
    // result above stays good although this item is refused.
    EXPECT_EQ(created.results[1].statusCode, StatusCodes::BadNodeIdUnknown);

    // The first value comes without any write. It must be in before the write, or it could not be
    // told apart from the change, and the exact counts of 1 and 2 would not hold.
    ASSERT_TRUE(runUntil(connectedClient, [&] { return received.values[7].size() == 1; }));
    // Taken before the write, so the value's source time cannot be earlier except through a
    // difference between the clocks.
    auto const before = dateTimeNow();
    ASSERT_EQ(connectedClient.writeValueAttribute(NodeId::string(ns, "Int32"), Variant::scalar<B::Int32>(4711)),
              StatusCodes::Good);
    ASSERT_TRUE(runUntil(connectedClient, [&] { return received.values[7].size() == 2; }));
    auto const& changed = received.values[7].back();
    EXPECT_EQ(changed.statusOrGood(), StatusCodes::Good);
    EXPECT_EQ(changed.value, Variant::scalar<B::Int32>(4711));
    ASSERT_TRUE(changed.sourceTimestamp.has_value());
    EXPECT_GE(*changed.sourceTimestamp, before - 10000000);  // a second of clock skew at most
    // The request leaves timestampsToReturn at its default here, so this also checks that the
    // default asks for the server's time along with the source's.
    ASSERT_TRUE(changed.serverTimestamp.has_value());

    // Nothing changes any more: the server says it is alive, no values come.
    auto const keepAlivesBefore = received.keepAlives;
    // Three more than before, because one keep-alive could still have been under way when the
    // value arrived.
    ASSERT_TRUE(runUntil(connectedClient, [&] { return received.keepAlives >= keepAlivesBefore + 3; }));
    EXPECT_EQ(received.values[7].size(), 2u);
    // count() looks without inserting. With values[8] the entry would be created by the check
    // itself.
    EXPECT_EQ(received.values.count(8), 0u);
    EXPECT_EQ(connectedClient.deleteSubscriptions(DeleteSubscriptionsRequest{{}, {subscription.subscriptionId}})
                  .responseHeader.serviceResult,
              StatusCodes::Good);
}

// The two services refuse in different places: creating items fails as a whole in the response
// header, while deleting reports the unknown id in its list of results.
TEST_F(OpcUaSubscriptionTest, RefusalsOfTheSubscriptionServicesArriveAsStatusCodes) {
    CreateMonitoredItemsRequest items;
    items.subscriptionId = 987654;
    items.itemsToCreate = {item(NodeId::string(ns, "Int32"), 1)};
    EXPECT_EQ(connectedClient.createMonitoredItems(items).responseHeader.serviceResult,
              StatusCodes::BadSubscriptionIdInvalid);
    auto const deleted = connectedClient.deleteSubscriptions(DeleteSubscriptionsRequest{{}, {987654}});
    ASSERT_EQ(deleted.results.size(), 1u);
    EXPECT_EQ(deleted.results.front(), StatusCodes::BadSubscriptionIdInvalid);

    // This client never connects, so both calls have to come back with a status instead of waiting
    // for an answer. The items still name the unknown subscription, but the missing connection is
    // what gets reported.
    OpcUaClient closed;
    CreateSubscriptionRequest request;
    EXPECT_EQ(closed.createSubscription(request, {}).responseHeader.serviceResult, StatusCodes::BadConnectionClosed);
    EXPECT_EQ(closed.createMonitoredItems(items).responseHeader.serviceResult, StatusCodes::BadConnectionClosed);
}

// The server ends the only subscription while its items are being made:
// the end arrives inside the call (with the reading of the server's limit
// of items per call, or with the items' own request). The call still ends
// with an answer for every item, the end is reported, and the session
// goes on.
TEST(OpcUaSubscriptionEnd, EndedWhileItsItemsAreMadeTheCallStillAnswers) {
    OstrelIot::Testing::OpcUaTestServer server;
    // Each signal makes the test server end its subscriptions in another way, and the client must
    // report the matching status. The server is kept for both rounds; client, session and
    // subscription are new in each.
    for (auto const& [signalNumber, status] : std::vector<std::pair<int, StatusCode>>{
             {SIGUSR1, StatusCodes::BadTimeout}, {SIGUSR2, StatusCodes::BadNoSubscription}}) {
        SCOPED_TRACE(statusCodeName(status));
        OpcUaClient client;
        ASSERT_EQ(client.connect(server.url()), StatusCodes::Good);
        auto const ns = testNamespace(client);
        Received received;
        auto request = subscriptionRequest(100, 3);
        auto const subscription = client.createSubscription(request, received.callbacks());
        ASSERT_EQ(subscription.responseHeader.serviceResult, StatusCodes::Good);
        server.signal(signalNumber);
        // Waiting for the server's line fixes the order: the subscription is gone before the items
        // are requested. The client is not run in between, so it first meets the end inside
        // createMonitoredItems.
        ASSERT_EQ(server.waitForLine("ended ", std::chrono::seconds(10)), "ended 1 subscriptions");

        CreateMonitoredItemsRequest items;
        items.subscriptionId = subscription.subscriptionId;
        items.itemsToCreate = {item(NodeId::string(ns, "Int32"), 1), item(NodeId::string(ns, "Double"), 2)};
        auto const created = client.createMonitoredItems(items);
        // Both outcomes are accepted, since the end may arrive at different points of the call. If
        // the call counts as good, there must be one result for each of the two items.
        if (isGood(created.responseHeader.serviceResult)) {
            EXPECT_EQ(created.results.size(), 2u);
        }
        // The report may already have come during the call above; then runUntil returns at once.
        ASSERT_TRUE(runUntil(client, [&] { return !received.statusChanges.empty(); }));
        // Comparing the whole list also proves that the end was reported once and not repeated.
        EXPECT_EQ(received.statusChanges, std::vector<StatusCode>{status});
        EXPECT_EQ(client.subscriptionCount(), 0u);
        Variant value;
        EXPECT_EQ(client.readValueAttribute(NodeId::string(ns, "Int32"), value), StatusCodes::Good);
    }
}

// Records the client's state changes in the order they arrive. The callback holds this, so the log
// must stay in place while the client is run.
struct StateLog {
    std::vector<std::tuple<SecureChannelState, SessionState, StatusCode>> changes;
    // The callback is set directly in the client's live configuration. The tests attach the log
    // before connect(), so the changes made while connecting are in it too.
    void attach(OpcUaClient& client) {
        client.config().stateCallback = [this](SecureChannelState channel, SessionState session, StatusCode status) {
            changes.emplace_back(channel, session, status);
        };
    }
    // The last change decides, not whether the channel was ever closed: after a new connect() this
    // is false again, and so it is before the first change.
    bool closed() const { return !changes.empty() && std::get<0>(changes.back()) == SecureChannelState::Closed; }
};

// Subscribes to "Int32" with client handle 1 and waits for its first value.
std::uint32_t subscribeInt32(OpcUaClient& client, Received& received) {
    auto request = subscriptionRequest(100, 3);
    auto const subscription = client.createSubscription(request, received.callbacks());
    // The function returns a value, so gtest's ASSERT macros cannot be used in it. A failed step
    // is recorded and the function goes on to the end.
    EXPECT_EQ(subscription.responseHeader.serviceResult, StatusCodes::Good);
    CreateMonitoredItemsRequest items;
    items.subscriptionId = subscription.subscriptionId;
    items.itemsToCreate = {item(NodeId::string(testNamespace(client), "Int32"), 1)};
    EXPECT_EQ(client.createMonitoredItems(items).responseHeader.serviceResult, StatusCodes::Good);
    EXPECT_TRUE(runUntil(client, [&] { return !received.values[1].empty(); }));
    return subscription.subscriptionId;
}

// The same client object loses its server, reports it, and is connected again to a new process.
// Old subscriptions are not carried over: the caller makes new ones.
TEST(OpcUaSubscriptionLoss, ServerRestartIsReportedAndSubscriptionsAreMadeAnew) {
    auto server = std::make_unique<OstrelIot::Testing::OpcUaTestServer>();
    // The port and the address are kept because the second server must be found under the same
    // URL.
    auto const port = server->port();
    auto const url = server->url();
    OpcUaClient client;
    StateLog log;
    log.attach(client);
    ASSERT_EQ(client.connect(url), StatusCodes::Good);
    Received before;
    subscribeInt32(client, before);

    // SIGKILL leaves the server no chance to close the session or the channel, so the client
    // learns of the loss from the broken connection alone.
    server->signal(SIGKILL);
    ASSERT_TRUE(runUntil(client, [&] { return log.closed(); }));
    EXPECT_TRUE(isBad(std::get<2>(log.changes.back())));
    EXPECT_EQ(client.subscriptionCount(), 0u);
    // The old server has to be stopped here: in the assignment below the new object is constructed
    // before the old one is destroyed, and both use the same port.
    server->stop();

    server =
        std::make_unique<OstrelIot::Testing::OpcUaTestServer>(std::vector<std::string>{"--port", std::to_string(port)});
    ASSERT_EQ(client.connect(url), StatusCodes::Good);
    // A second Received keeps the values of the new subscription apart from those of the lost one,
    // which used the same client handle 1.
    Received after;
    subscribeInt32(client, after);
    EXPECT_EQ(after.values[1].size(), 1u);
    EXPECT_EQ(std::get<1>(log.changes.back()), SessionState::Activated);
}

TEST(OpcUaSubscriptionLoss, ServerThatStopsAnsweringPublishIsNoticed) {
    OstrelIot::Testing::OpcUaTestServer server;
    // The node server's first answers take seconds on a loaded machine: the
    // connect and the subscription get a generous time-out, the Publish
    // loop under test a short one.
    ClientConfig config;
    config.timeoutMs = 60'000;
    OpcUaClient client(config);
    StateLog log;
    log.attach(client);
    ASSERT_EQ(client.connect(server.url()), StatusCodes::Good);
    Received received;
    subscribeInt32(client, received);
    // The Publish deadline is set anew with each Publish answer (a
    // keep-alive at the latest): from the next one on, it holds the short
    // time-out.
    client.config().timeoutMs = 1000;
    auto const keepAlives = received.keepAlives;
    auto const values = received.values[1].size();
    // Either kind of answer will do, a keep-alive or a value, since both renew the deadline.
    // Without this wait the old deadline of 60 seconds would still apply, longer than the 20
    // seconds runUntil allows.
    ASSERT_TRUE(
        runUntil(client, [&] { return received.keepAlives > keepAlives || received.values[1].size() > values; }));

    // SIGSTOP freezes the process while the system keeps its connections open. No socket error
    // appears, so the missing answer is the one sign of trouble.
    server.signal(SIGSTOP);
    // The outcome is kept and checked after SIGCONT. An ASSERT placed here could leave the test
    // with the server process still frozen.
    bool const noticed = runUntil(client, [&] { return log.closed(); });
    server.signal(SIGCONT);
    ASSERT_TRUE(noticed);
    EXPECT_EQ(std::get<2>(log.changes.back()), StatusCodes::BadTimeout);
}

}  // namespace
}  // namespace OstrelIot::OpcUa
