/*
 * Runs the OPC UA driver's writers, namespace reader, subscriber and connection loop against a
 * fake stack, so no server is needed. The objects under test get fakes that share one call record:
 * a test puts the answers it wants into that record, acts, and then reads from it what was sent.
 * Failed writes arrive as exceptions whose text is compared, while the subscriber reports through
 * its value callback and the recorded log. The subscriber's repeated attempts and the loop's steps
 * run on an io_context that the test itself drives, so nothing happens in the background between
 * two checks.
 */
#include "FakeOpcUaFunctions.hpp"
#include "OPCUAConnection.hpp"
#include "OPCUAConnectionWriter.hpp"
#include "OPCUASubscriber.hpp"
#include "OPCUAValueConverter.hpp"
#include "ostrel/testing/DriverTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

namespace OstrelIot::DriverOpcua {
namespace {

using OpcUa::BuiltinType;
using OpcUa::Variant;

// Its text form, ns=2;s=Arr, is part of the error messages expected below, so a change here has to
// be made there too.
OpcUa::NodeId const NODE = OpcUa::NodeId::string(2, "Arr");

// The connection writer and its array writer each get a fake of their own over the same call
// record. Whichever of the two sends a value, the test finds it in calls.
struct Writers {
    std::shared_ptr<FakeStackCalls> calls = std::make_shared<FakeStackCalls>();
    StackClient client = std::make_shared<OpcUa::OpcUaClient>();
    // With single set, an element goes out alone under an index range and is recorded in writes.
    // Otherwise the whole array is read, changed and sent back, which is recorded in valueWrites.
    // Checks that nothing was sent therefore have to look at the list the chosen writer uses.
    std::unique_ptr<OPCUAConnectionWriter> writer(bool single) {
        std::unique_ptr<IOPCUAArrayValueWriter> arrayWriter;
        if (single) {
            arrayWriter =
                std::make_unique<OPCUASingleArrayValueWriter>(client, std::make_unique<FakeOpcUaFunctions>(calls));
        } else {
            arrayWriter =
                std::make_unique<OPCUAAllArrayValueWriter>(client, std::make_unique<FakeOpcUaFunctions>(calls));
        }
        return std::make_unique<OPCUAConnectionWriter>(client, std::move(arrayWriter),
                                                       std::make_unique<FakeOpcUaFunctions>(calls));
    }
};

// Gives the message of the exception a write throws. A write that returns normally gives no text,
// so comparing with an expected message also proves that something was thrown.
std::string errorOf(std::function<void()> const& write) {
    try {
        write();
    } catch (std::exception const& error) {
        return error.what();
    }
    return "";
}

// The last argument of the numeric and Boolean writes is the array index, and -1 addresses the
// node's value as a whole. Such a write goes through valueWrites even when the writer was built
// for single elements.
TEST(OpcuaWriterTest, ScalarWritesGoOutAsTheNodesType) {
    struct Case {
        BuiltinType type;
        double value;
        Variant sent;
    };
    // The fractions pin down rounding to the nearest integer: 2.9 becomes 3 and 12.7 becomes 13,
    // where cutting off would give 2 and 12, and -2.4 becomes -2, where rounding down would give
    // -3. 255 is the largest Byte and must still pass.
    Case const cases[] = {
        {BuiltinType::Double, 2.5, Variant::scalar<BuiltinType::Double>(2.5)},
        {BuiltinType::Int16, 2.9, Variant::scalar<BuiltinType::Int16>(3)},
        {BuiltinType::Int16, -2.4, Variant::scalar<BuiltinType::Int16>(-2)},
        {BuiltinType::UInt32, 12.7, Variant::scalar<BuiltinType::UInt32>(13)},
        {BuiltinType::Byte, 255, Variant::scalar<BuiltinType::Byte>(255)},
    };
    for (auto const& c : cases) {
        // A fresh record per case, so that entry 0 is this case's write. The writer itself is a
        // temporary that is gone after the statement; the record outlives it because w shares it.
        Writers w;
        w.writer(true)->writeNumber(NODE, c.type, c.value, -1);
        ASSERT_EQ(w.calls->valueWrites.size(), 1u);
        EXPECT_EQ(w.calls->valueWrites[0].second, c.sent);
    }
    // What the node's type cannot hold is refused before anything is sent,
    // by every writer.
    for (bool const single : {true, false}) {
        Writers w;
        // The array has an element at index 1, so for the writer that reads first, the refusal of
        // 40000 comes from the Int16 range and not from the index.
        w.calls->value = Variant::array<BuiltinType::Int16>({1, 2});
        auto writer = w.writer(single);
        EXPECT_EQ(errorOf([&] { writer->writeNumber(NODE, BuiltinType::Byte, 300, -1); }), "300 is outside 0 to 255");
        EXPECT_EQ(errorOf([&] { writer->writeNumber(NODE, BuiltinType::Int16, 40000, 1); }),
                  "40000 is outside -32768 to 32767");
        EXPECT_TRUE(w.calls->valueWrites.empty());
        EXPECT_TRUE(w.calls->writes.empty());
    }
    // The value 1 would fit a Boolean, yet a numeric write is refused by the node's type alone.
    // Null is refused in the same way.
    for (auto const type : {BuiltinType::Boolean, BuiltinType::Null}) {
        Writers w;
        EXPECT_EQ(errorOf([&] { w.writer(true)->writeNumber(NODE, type, 1, -1); }),
                  "Tried to write numeric variable but type doesn't match");
        EXPECT_TRUE(w.calls->valueWrites.empty());
    }
    Writers w;
    // The explicit length of 4 keeps the zero byte and the c behind it in the string. What is sent
    // ends before the zero byte, hence "ab" below.
    w.writer(true)->writeString(NODE, std::string("ab\0c", 4));
    w.writer(true)->writeBoolean(NODE, true, -1);
    ASSERT_EQ(w.calls->valueWrites.size(), 2u);
    EXPECT_EQ(w.calls->valueWrites[0].second, Variant::scalar<BuiltinType::String>("ab"));
    EXPECT_EQ(w.calls->valueWrites[1].second, Variant::scalar<BuiltinType::Boolean>(true));
    // Set only after the two good writes, because the status applies to the writes that follow. A
    // bad status comes back as an exception carrying the status name.
    w.calls->writeStatus = OpcUa::StatusCodes::BadNotWritable;
    EXPECT_EQ(errorOf([&] { w.writer(true)->writeBoolean(NODE, true, -1); }), "BadNotWritable");
}

TEST(OpcuaWriterTest, SingleElementWritesSendOnlyTheElement) {
    Writers w;
    auto writer = w.writer(true);
    writer->writeBoolean(NODE, true, 2);
    writer->writeNumber(NODE, BuiltinType::Float, 0.5, 0);
    ASSERT_EQ(w.calls->writes.size(), 2u);
    // The index travels as the text of the index range, and the value as an array of one element,
    // not as a scalar.
    auto const& first = w.calls->writes[0].nodesToWrite.at(0);
    EXPECT_EQ(first.indexRange, "2");
    EXPECT_EQ(first.nodeId, NODE);
    EXPECT_EQ(first.value.value, Variant::array<BuiltinType::Boolean>({true}));
    EXPECT_EQ(w.calls->writes[1].nodesToWrite.at(0).value.value, Variant::array<BuiltinType::Float>({0.5f}));
    // No read comes before the write: the other elements are neither fetched nor sent back, so
    // this way of writing cannot overwrite them.
    EXPECT_TRUE(w.calls->valueReads.empty());

    // A refused element is a failed write, like a refused service.
    for (auto const& refusal : {std::pair{OpcUa::StatusCodes::Good, OpcUa::StatusCodes::BadIndexRangeInvalid},
                                std::pair{OpcUa::StatusCodes::BadSessionIdInvalid, OpcUa::StatusCodes::Good}}) {
        // A response has two places for a failure, the service result and the result of the node.
        // The first pair has a good service and a bad node, the second the reverse, and in both
        // the bad code must name the error. If only one place were looked at, one of the pairs
        // would pass as a successful write.
        OpcUa::WriteResponse response;
        response.responseHeader.serviceResult = refusal.first;
        response.results = {refusal.second};
        w.calls->writeResponses.push_back(response);
        EXPECT_EQ(errorOf([&] { writer->writeNumber(NODE, BuiltinType::Double, 1, 9); }),
                  OpcUa::statusCodeName(refusal.first != 0 ? refusal.first : refusal.second));
    }
    // A response without any result for the node that was written counts as a failure, although
    // its service result is good.
    w.calls->writeResponses.push_back(OpcUa::WriteResponse{});
    EXPECT_EQ(errorOf([&] { writer->writeNumber(NODE, BuiltinType::Double, 1, 9); }), "BadUnknownResponse");
}

TEST(OpcuaWriterTest, WholeArrayWritesChangeOneElementOfWhatWasRead) {
    Writers w;
    auto writer = w.writer(false);
    // The fake answers the writer's read with this array. Index 1 is replaced and the rest is sent
    // as read, so {1, 2, 3} becomes {1, 5, 3}.
    w.calls->value = Variant::array<BuiltinType::Double>({1, 2, 3});
    writer->writeNumber(NODE, BuiltinType::Double, 5, 1);
    ASSERT_EQ(w.calls->valueWrites.size(), 1u);
    EXPECT_EQ(w.calls->valueWrites[0].second, Variant::array<BuiltinType::Double>({1, 5, 3}));
    EXPECT_TRUE(w.calls->writes.empty());

    struct Refusal {
        std::function<void()> write;
        std::string error;
    };
    // These run against the Double array of three elements set above, so index 3 is the first one
    // past the end. The negative case uses -2 because -1 stands for the whole value. Writing a
    // Boolean at index 3 reports the size and not the type, which shows that the index is compared
    // with the size before the types are compared.
    Refusal const refusals[] = {
        {[&] { writer->writeNumber(NODE, BuiltinType::Double, 5, 3); },
         "Tried to write to array index 3 of node id ns=2;s=Arr but the array has a size of 3"},
        {[&] { writer->writeNumber(NODE, BuiltinType::Double, 5, -2); },
         "Tried to write to array index -2 of node id ns=2;s=Arr but the array has a size of 3"},
        {[&] { writer->writeBoolean(NODE, true, 3); },
         "Tried to write to array index 3 of node id ns=2;s=Arr but the array has a size of 3"},
        {[&] { writer->writeBoolean(NODE, true, -2); }, "view_interface::at"},
        // A Boolean never lands in an array of another type.
        {[&] { writer->writeBoolean(NODE, true, 0); }, "Tried to write boolean variable but type doesn't match"},
        // The type read before differs from the array read now.
        {[&] { writer->writeNumber(NODE, BuiltinType::Int32, 5, 0); },
         "Tried to write numeric variable but type doesn't match"},
    };
    for (auto const& refusal : refusals) EXPECT_EQ(errorOf(refusal.write), refusal.error);
    // Still the one write made before the refusals: none of them sent anything.
    EXPECT_EQ(w.calls->valueWrites.size(), 1u);

    // The same writer picks up the new array because it reads again for each element write and
    // keeps no copy from the earlier ones.
    w.calls->value = Variant::array<BuiltinType::Boolean>({false, false});
    writer->writeBoolean(NODE, true, 1);
    EXPECT_EQ(w.calls->valueWrites.back().second, Variant::array<BuiltinType::Boolean>({false, true}));
    // A failed read ends the write with the read's status. Nothing is sent, so the count below
    // stays at the Double write and the Boolean write.
    w.calls->readStatus = OpcUa::StatusCodes::BadNodeIdUnknown;
    EXPECT_EQ(errorOf([&] { writer->writeBoolean(NODE, true, 1); }), "BadNodeIdUnknown");
    EXPECT_EQ(w.calls->valueWrites.size(), 2u);
}

// A namespace index is 16 bits: the URIs of a longer namespace array past
// them are left out (with a line), never given another namespace's index.
TEST(OpcuaReaderTest, NamespacesPastSixteenBitsAreLeftOut) {
    auto calls = std::make_shared<FakeStackCalls>();
    auto logger = std::make_shared<DriverTesting::RecordingLogger>();
    std::vector<std::string> uris;
    // Indexes run from 0 to 65539, and 16 bits hold 0 to 65535, so 65536 entries stay and four are
    // dropped. Cut to 16 bits, 65536 would become 0 and 65539 would become 3, and those URIs would
    // point to the namespaces of urn:ns0 and urn:ns3.
    for (std::size_t i = 0; i < 65540; ++i) uris.push_back(fmt::format("urn:ns{}", i));
    calls->value = Variant::array<BuiltinType::String>(uris);
    OPCUAConnectionReader reader(std::make_shared<OpcUa::OpcUaClient>(), logger,
                                 std::make_unique<FakeOpcUaFunctions>(calls));
    auto const ids = reader.readNamespaceIds();
    EXPECT_EQ(ids.size(), 65536u);
    EXPECT_EQ(ids.at("urn:ns4"), 4);
    EXPECT_EQ(ids.at("urn:ns65535"), 65535);
    EXPECT_FALSE(ids.contains("urn:ns65536"));
    EXPECT_FALSE(ids.contains("urn:ns65539"));
    // One line covers all the dropped entries, not one line for each.
    EXPECT_EQ(logger->count("warning The server's namespace array has 65540 entries; those past index 65535 are "
                            "left out"),
              1u);
}

// Keeps what the subscriber's tests look at: the stack calls, the log and the results in the order
// they were reported. The value callback holds a pointer to the fixture, so the fixture must
// outlive the subscriber and stay where it is; the tests declare it first for that reason.
struct SubscriberFixture {
    std::shared_ptr<FakeStackCalls> calls = std::make_shared<FakeStackCalls>();
    std::shared_ptr<DriverTesting::RecordingLogger> log = std::make_shared<DriverTesting::RecordingLogger>();
    std::vector<ReadResult> results;
    std::shared_ptr<boost::asio::io_context> ioContext = std::make_shared<boost::asio::io_context>();
    std::unique_ptr<OPCUASubscriber> make(std::uint32_t maxMonitored, std::uint32_t sampling = 0) {
        OPCUAConnectionConfigParameters parameters;
        parameters.maxMonitored = maxMonitored;
        parameters.monitoredSampling = sampling;
        auto subscriber = std::make_unique<OPCUASubscriber>(std::make_shared<OpcUa::OpcUaClient>(), log, parameters,
                                                            std::make_unique<FakeOpcUaFunctions>(calls), ioContext);
        // Set before the subscriber is handed out, so that failures reported during start() are
        // collected as well.
        subscriber->setValueCallback([this](ReadResult const& result) { results.push_back(result); });
        return subscriber;
    }
};

std::vector<SubscriberRequest> requests(int count) {
    std::vector<SubscriberRequest> list;
    for (int i = 0; i < count; ++i) {
        // The identifier and the node id name the same item in two forms. Results and log lines
        // use the identifier, s:n1;urn:x, while the fake looks up its prepared item results by the
        // node id, ns=2;s=n1.
        list.push_back({"s:n" + std::to_string(i) + ";urn:x", OpcUa::NodeId::string(2, "n" + std::to_string(i))});
    }
    return list;
}

TEST(OpcuaSubscriberTest, SubscriptionsHoldAtMostMaxMonitoredItems) {
    struct Case {
        std::uint32_t maxMonitored;
        int requests;
        std::vector<std::size_t> itemsPerSubscription;
    };
    // A maximum of 0 means no limit, so 1200 items share one subscription; with 500 they are split
    // into 500, 500 and 200. Without requests, a limit leads to no subscription at all, while no
    // limit still creates one that is empty.
    Case const cases[] = {{0, 1200, {1200}}, {500, 1200, {500, 500, 200}}, {500, 0, {}}, {0, 0, {0}}};
    for (auto const& c : cases) {
        SubscriberFixture f;
        auto subscriber = f.make(c.maxMonitored, 1000);
        subscriber->setSubscriberRequests(requests(c.requests));
        // Before start() the requests are only kept, and nothing is asked of the server.
        EXPECT_TRUE(f.calls->subscriptions.empty());
        subscriber->start();
        ASSERT_EQ(f.calls->subscriptions.size(), c.itemsPerSubscription.size());
        std::set<std::uint32_t> handles;
        std::size_t withItems = 0;
        for (std::size_t i = 0; i < c.itemsPerSubscription.size(); ++i) {
            EXPECT_EQ(f.calls->subscriptions[i].requestedPublishingInterval, 1000);
            // An empty subscription sends no request for items, so item requests are counted apart
            // from subscriptions.
            if (c.itemsPerSubscription[i] == 0) continue;
            auto const& items = f.calls->itemRequests.at(withItems++);
            // The fake numbers the subscriptions it accepts from 100 upwards. The later tests rely
            // on this to get from an id to its callbacks.
            EXPECT_EQ(items.subscriptionId, 100 + i);
            EXPECT_EQ(items.itemsToCreate.size(), c.itemsPerSubscription[i]);
            for (auto const& item : items.itemsToCreate) {
                EXPECT_EQ(item.requestedParameters.samplingInterval, 250);
                handles.insert(item.requestedParameters.clientHandle);
            }
        }
        // The set spans all subscriptions of the case, so a handle used again in a second
        // subscription would make it too small.
        EXPECT_EQ(handles.size(), static_cast<std::size_t>(c.requests)) << "one client handle per item";
    }
}

TEST(OpcuaSubscriberTest, NotificationsAndRefusals) {
    SubscriberFixture f;
    auto subscriber = f.make(4);
    // Ten requests at four per subscription give n0 to n3, n4 to n7, and n8 and n9. The second
    // subscription is refused as a whole, and in the first only n1 is refused; neither may stop
    // the rest from being set up.
    f.calls->subscriptionResults = {OpcUa::StatusCodes::Good, OpcUa::StatusCodes::BadTooManyPublishRequests,
                                    OpcUa::StatusCodes::Good};
    f.calls->itemResults["ns=2;s=n1"] = OpcUa::StatusCodes::BadNodeIdUnknown;
    subscriber->setSubscriberRequests(requests(10));
    subscriber->start();
    EXPECT_EQ(f.log->count("error Couldn't add subscription"), 1u);
    EXPECT_EQ(f.log->count("error Couldn't add monitored item to subscription 100 for node id s:n1;urn:x"), 1u);
    std::vector<std::string> failed;
    for (auto const& result : f.results) {
        EXPECT_EQ(result.state, ::TagState::COMMUNICATION_ERROR);
        failed.push_back(result.identifier);
    }
    // n1 comes first because the items of the first subscription are asked for before the second
    // subscription is refused, which then fails its four items together.
    EXPECT_EQ(failed, (std::vector<std::string>{"s:n1;urn:x", "s:n4;urn:x", "s:n5;urn:x", "s:n6;urn:x", "s:n7;urn:x"}));
    f.results.clear();

    // The handles of the first and the third subscription find their identifiers.
    auto const& first = f.calls->itemRequests.at(0).itemsToCreate;
    // The refused subscription made no item request and used up no id, so the third group is at
    // position 1 and has id 101. Its second item is n9.
    auto const& third = f.calls->itemRequests.at(1).itemsToCreate;
    OpcUa::DataValue good;
    good.value = Variant::scalar<BuiltinType::Double>(3.5);
    OpcUa::DataValue bad;
    bad.status = OpcUa::StatusCodes::BadNodeIdUnknown;
    f.calls->callbacks.at(0).dataChange(100, first.at(0).requestedParameters.clientHandle, good);
    f.calls->callbacks.at(1).dataChange(101, third.at(1).requestedParameters.clientHandle, bad);
    f.calls->callbacks.at(0).dataChange(100, first.at(1).requestedParameters.clientHandle, good);  // refused item
    f.calls->callbacks.at(0).dataChange(100, 9999, good);
    // Four notifications give two results: the handle of the refused n1 and the unknown 9999 are
    // dropped. A bad status in a notification is reported as INTERNAL_ERROR, unlike the
    // COMMUNICATION_ERROR of an item that could not be set up.
    ASSERT_EQ(f.results.size(), 2u);
    EXPECT_EQ(f.results[0].identifier, "s:n0;urn:x");
    EXPECT_EQ(f.results[0].value.getNumber(), 3.5);
    EXPECT_EQ(f.results[0].state, ::TagState::OK);
    EXPECT_EQ(f.results[1].identifier, "s:n9;urn:x");
    EXPECT_EQ(f.results[1].state, ::TagState::INTERNAL_ERROR);

    // New requests while started: the old subscriptions go, new ones come.
    subscriber->setSubscriberRequests(requests(2));
    ASSERT_EQ(f.calls->deletions.size(), 1u);
    EXPECT_EQ(f.calls->deletions[0], (std::vector<std::uint32_t>{100, 101}));
    EXPECT_EQ(subscriber->getSubscriptionIds(), (std::vector<std::uint32_t>{102}));
}

// The server ends subscriptions on its own: each is made again with the
// items it had, under their old client handles, on the event loop after a
// pause and not inside the stack's call that reported the end. Ends
// reported for subscriptions replaced meanwhile change nothing; a
// subscription the server keeps ending or refusing waits twice as long each
// time, up to the longest pause.
TEST(OpcuaSubscriberTest, SubscriptionsTheServerEndsAreMadeAgainAfterAGrowingPause) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    SubscriberFixture f;
    auto subscriber = f.make(4);
    // The first pause and the longest one, kept short so that the test can wait them out.
    subscriber->setRetryDelaysForTests(milliseconds(100), milliseconds(400));
    subscriber->setSubscriberRequests(requests(10));
    subscriber->start();
    ASSERT_EQ(subscriber->getSubscriptionIds(), (std::vector<std::uint32_t>{100, 101, 102}));

    // Runs the loop until the subscription count changes; the time it took.
    auto const madeAgain = [&] {
        auto const before = f.calls->subscriptions.size();
        auto const start = Clock::now();
        // An io_context that ran out of work stays stopped, and without this call the loop below
        // would return at once each time without running anything. The limit of ten seconds makes
        // a missing attempt fail the checks that follow instead of hanging the test.
        f.ioContext->restart();
        while (f.calls->subscriptions.size() == before && Clock::now() - start < std::chrono::seconds(10)) {
            f.ioContext->run_one_for(milliseconds(50));
        }
        return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    };

    auto ended = Clock::now();
    f.calls->callbacks.at(1).statusChange(101, OpcUa::StatusCodes::BadTimeout);
    EXPECT_EQ(f.calls->subscriptions.size(), 3u) << "not from inside the stack's call";
    f.ioContext->poll();
    // Only a poll that ended within the pause tells: on a loaded machine the
    // pause may have run out before it (the pauses themselves are checked
    // below).
    if (Clock::now() - ended < milliseconds(100)) {
        EXPECT_EQ(f.calls->subscriptions.size(), 3u) << "not at once";
    }
    madeAgain();
    // Only a lower bound is checked, measured from before the end was reported. A slow machine can
    // lengthen the wait but not shorten it.
    EXPECT_GE(Clock::now() - ended, milliseconds(100));
    ASSERT_EQ(subscriber->getSubscriptionIds(), (std::vector<std::uint32_t>{100, 102, 103}));
    ASSERT_EQ(f.calls->itemRequests.size(), 4u);
    auto const& again = f.calls->itemRequests.back();
    EXPECT_EQ(again.subscriptionId, 103u);
    ASSERT_EQ(again.itemsToCreate.size(), 4u);
    EXPECT_EQ(again.itemsToCreate[0].itemToMonitor.nodeId, OpcUa::NodeId::string(2, "n4"));
    EXPECT_EQ(again.itemsToCreate[0].requestedParameters.clientHandle,
              f.calls->itemRequests.at(1).itemsToCreate[0].requestedParameters.clientHandle);
    EXPECT_EQ(f.log->count("warning Subscription 101 was ended by the server (BadTimeout), it is made again in 100 ms"),
              1u);
    OpcUa::DataValue good;
    good.value = Variant::scalar<BuiltinType::Double>(1.5);
    // The data that arrives here does not reset the pause: the next end of 103 already waits 200
    // ms.
    f.calls->callbacks.at(3).dataChange(103, again.itemsToCreate[3].requestedParameters.clientHandle, good);
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.results[0].identifier, "s:n7;urn:x");

    // Ended again right away: twice the pause, then the longest one.
    for (auto const& [id, pause] : std::vector<std::pair<std::uint32_t, int>>{{103, 200}, {104, 400}, {105, 400}}) {
        ended = Clock::now();
        // Ids count from 100 and callbacks from 0, so 103 is found at position 3. Each replacement
        // has the next id and takes over the pause reached so far: 200, then 400, then 400 again
        // where doubling would give 800.
        f.calls->callbacks.at(id - 100).statusChange(id, OpcUa::StatusCodes::BadTimeout);
        madeAgain();
        EXPECT_GE(Clock::now() - ended, milliseconds(pause)) << id;
        EXPECT_EQ(f.log->count(fmt::format("warning Subscription {} was ended by the server (BadTimeout), it is made "
                                           "again in {} ms",
                                           id, pause)),
                  1u)
            << id;
    }
    ASSERT_EQ(subscriber->getSubscriptionIds(), (std::vector<std::uint32_t>{100, 102, 106}));

    // Every subscription ends (BadNoSubscription for the session's Publish)
    // and new requests replace them before the pauses run out: only the new
    // subscription stays.
    for (std::uint32_t id : {100u, 102u, 106u}) {
        f.calls->callbacks.at(id - 100).statusChange(id, OpcUa::StatusCodes::BadNoSubscription);
    }
    f.calls->callbacks.at(0).statusChange(100, OpcUa::StatusCodes::BadNoSubscription);  // twice: once made again
    subscriber->setSubscriberRequests(requests(3));
    f.ioContext->restart();
    // 600 ms is longer than the longest pause of 400 ms, so an attempt left over from the replaced
    // subscriptions would have run by now and added an id.
    f.ioContext->run_for(milliseconds(600));
    EXPECT_EQ(subscriber->getSubscriptionIds(), (std::vector<std::uint32_t>{107}));
    EXPECT_TRUE(f.calls->deletions.empty()) << "the ended ones are not deleted";

    // Refused when asked again: the items show the failure, and the
    // subscription is asked for again after a longer pause.
    f.results.clear();
    // A single refusal is prepared. It meets the first attempt to replace 107, and the attempt
    // after it is accepted.
    f.calls->subscriptionResults = {OpcUa::StatusCode{0x80770000}};
    f.calls->callbacks.at(7).statusChange(107, OpcUa::StatusCodes::BadTimeout);
    // The refused attempt ends this wait too, because the fake counts subscriptions asked for and
    // not only those granted.
    madeAgain();
    EXPECT_TRUE(subscriber->getSubscriptionIds().empty());
    ASSERT_EQ(f.results.size(), 3u);
    EXPECT_EQ(f.results[2].state, ::TagState::COMMUNICATION_ERROR);
    ended = Clock::now();
    madeAgain();
    EXPECT_GE(Clock::now() - ended, milliseconds(200));
    EXPECT_EQ(subscriber->getSubscriptionIds(), (std::vector<std::uint32_t>{108}));
    // The three items survive the refused attempt and are asked for again with the new
    // subscription.
    EXPECT_EQ(f.calls->itemRequests.back().itemsToCreate.size(), 3u);
}

// The step that waits in the connection's event loop holds the client but
// not the loop: once the loop has stopped with a step still queued and its
// owner lets go of it, the loop goes, and the client with it. A step that
// held a share of its loop kept both for ever, at every connection made
// anew.
TEST(OpcuaConnectionLoopTest, ALoopStoppedWithAStepQueuedReleasesItselfAndTheClient) {
    auto context = std::make_shared<boost::asio::io_context>();
    auto client = std::make_shared<OpcUa::OpcUaClient>();
    // Weak pointers watch both objects without keeping them alive.
    std::weak_ptr<boost::asio::io_context> const contextLeft = context;
    std::weak_ptr<OpcUa::OpcUaClient> const clientLeft = client;
    {
        // The client is moved in, so the test keeps no share of it. The context is shared, because
        // the test has to run it and let go of it last.
        OPCUAConnectionAsyncLoop loop(std::move(client), context,
                                      std::make_shared<FakeOpcUaFunctions>(std::make_shared<FakeStackCalls>()));
        loop.start();
        // The first step runs and queues the next.
        ASSERT_EQ(context->run_one(), 1u);
    }
    // The loop object is already gone and this was the last share outside the queue. Destroying an
    // io_context destroys its queued handlers without running them, and with the waiting step goes
    // the client it holds.
    context.reset();
    EXPECT_TRUE(contextLeft.expired());
    EXPECT_TRUE(clientLeft.expired());
}

}  // namespace
}  // namespace OstrelIot::DriverOpcua
