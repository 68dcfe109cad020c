// The live feed's current values against the batches that wait behind them,
// without a network: the feed's connections are stood in for by recording
// ones, the tag cache by a stand-in, on a loop of its own as in the service.
#include "TagHandling.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/Eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver {
namespace {

using namespace std::chrono_literals;

// Used on the loop. What it is sent stays queued until the test drains it.
class RecordingConnection : public Web::WebsocketConnection {
public:
    explicit RecordingConnection(std::string query) { upgrade.query = std::move(query); }
    Web::Request const& request() const override { return upgrade; }
    void send(std::shared_ptr<std::string const> message) override {
        sent.push_back(*message);
        if (!queueing) return;
        queued += message->size();
        mostQueued = std::max(mostQueued, queued);
    }
    void close(std::uint16_t code, std::string) override { closes.push_back(code); }
    std::size_t queuedBytes() const override {
        ++looks;
        return queued;
    }

    Web::Request upgrade;
    std::vector<std::string> sent;
    std::vector<std::uint16_t> closes;
    bool queueing = false;
    std::size_t queued = 0, mostQueued = 0;
    mutable std::size_t looks = 0;
};

class TagFeedSnapshotTest : public SystemService::Testing::BrokerTest {
protected:
    void SetUp() override { load({tagCache}); }
    void TearDown() override { loop->stop(); }

    void open(std::shared_ptr<RecordingConnection> const& connection) {
        websockets.find("/api/tags/live")->onOpen(connection);
    }
    // Each message as "id_index=value" per element.
    static std::vector<std::vector<std::string>> shown(RecordingConnection const& connection) {
        std::vector<std::vector<std::string>> messages;
        for (auto const& sent : connection.sent) {
            auto& elements = messages.emplace_back();
            for (auto const& update : nlohmann::json::parse(sent)) {
                for (auto const& value : update["values"]) {
                    elements.push_back(update["id"].get<std::string>() + "_" + value["index"].dump() + "=" +
                                       value["value"].dump());
                }
            }
        }
        return messages;
    }

    template <class Result>
    Result onLoop(std::function<Result()> call) {
        return loop->callInContextReturn<Result>(std::move(call));
    }
    // Each element's last value as the messages show it, by "id_index".
    static std::map<std::string, std::string> lastShown(RecordingConnection const& connection) {
        std::map<std::string, std::string> last;
        for (auto const& message : shown(connection)) {
            for (auto const& element : message) {
                auto const equals = element.find('=');
                last[element.substr(0, equals)] = element.substr(equals + 1);
            }
        }
        return last;
    }

    std::shared_ptr<IService> tagCache = standin("tag-cache");
    std::shared_ptr<ServiceAsioHandler> loop =
        std::make_shared<ServiceAsioHandler>(ServiceName{"tag-editor-webserver"});
    Web::Router routes;
    Web::WebsocketRouter websockets;
    ListAnswers lists{loop};
    TagHandling handling{broker, loop, routes, websockets, lists};
};

// An older element of a batch published before a connection read its
// current values never follows them on that connection; its newer elements
// do. A connection without current values gets the batch whole, and a batch
// after the snapshot is taken as it comes, older or not.
TEST_F(TagFeedSnapshotTest, BatchesQueuedBeforeTheSnapshotDoNotUndoIt) {
    TimePoint const t0{std::chrono::hours(24 * 365 * 50)};
    auto const element = [](std::uint32_t index, double value, TimePoint time) {
        return TagFieldValue{index, value, time};
    };
    calls(tagCache).setAnswer("readElements",
                              std::vector<Tag>{Tag{"2_1", "A", {element(0, 30.0, t0 + 2s)}},
                                               Tag{"2_2", "B", {element(0, 1.0, t0 + 2s), element(1, 2.0, t0)}}});
    auto const batch = [&](double value, TimePoint time) {
        return std::make_shared<std::vector<TagUpdate> const>(
            std::vector<TagUpdate>{{"2_1", "A", std::nullopt, {element(0, value, time)}},
                                   {"2_2", "B", std::nullopt, {element(0, value, time), element(1, value, time)}}});
    };
    auto const plain = std::make_shared<RecordingConnection>("");
    auto const live = std::make_shared<RecordingConnection>("currentValues=true");
    // On the loop, as the service runs them; each call returns after what
    // was posted before it.
    TagDefinition a, b;
    a.id = "2_1";
    b.id = "2_2";
    b.arraySize = 2;
    loop->callInContextReturn<bool>([&] {
        handling.onTagDefinitionsUpdated(makeTagDefinitionList({a, b}));
        open(plain);
        open(live);
        // Published before the connection read the values: the loop takes
        // it only now.
        handling.onTagUpdated(batch(20.0, t0 + 1s));
        return true;
    });
    // The values are read off the loop; the batch that came meanwhile
    // follows them.
    ASSERT_TRUE(OstrelIot::Testing::eventually(
        [&] { return loop->callInContextReturn<std::size_t>([&] { return live->sent.size(); }) == 2; }));
    loop->callInContextReturn<bool>([&] {
        handling.onTagUpdated(batch(40.0, t0 + 1s));
        return true;
    });

    using Messages = std::vector<std::vector<std::string>>;
    EXPECT_EQ(shown(*live), (Messages{{"2_1_0=30.0", "2_2_0=1.0", "2_2_1=2.0"},
                                      {"2_2_1=20.0"},
                                      {"2_1_0=40.0", "2_2_0=40.0", "2_2_1=40.0"}}));
    EXPECT_EQ(shown(*plain),
              (Messages{{"2_1_0=20.0", "2_2_0=20.0", "2_2_1=20.0"}, {"2_1_0=40.0", "2_2_0=40.0", "2_2_1=40.0"}}));
}

// A flood of large batches while a connection's values are read (the
// lists' worker busy with other lists): the server holds no more of them
// than its bound, and the connection, rather than being closed, ends with
// the current value of every element.
// g++ 12 at -O2 and above, once std::variant's move is inlined here,
// reports the text alternative of a value made from a number as maybe
// uninitialised: the variant holds the number, and its move never reads the
// text. The warning comes from the standard library's header where it was
// inlined: it is silenced for this test alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(TagFeedSnapshotTest, HeldBatchesStayWithinTheirBytesAndTheReaderStillGetsEveryValue) {
    constexpr std::uint32_t ELEMENTS = 20'000;
    constexpr int BATCHES = 40;  // each some 1.5 MB
    TimePoint const t0{std::chrono::hours(24 * 365 * 50)};
    auto const tag = [&](double value, TimePoint time) {
        std::vector<TagFieldValue> values;
        for (std::uint32_t index = 0; index < ELEMENTS; ++index) values.push_back({index, value, time});
        return values;
    };
    // The values read are newer than every batch of the flood.
    calls(tagCache).setAnswer("readElements", std::vector<Tag>{Tag{"2_1", "A", tag(99.0, t0 + 100s)}});
    TagDefinition a;
    a.id = "2_1";
    a.arraySize = ELEMENTS;
    std::promise<void> busy;
    lists.post([done = busy.get_future().share()](Web::AnswerWorker::Stopping const&) { done.wait(); });
    auto const live = std::make_shared<RecordingConnection>("currentValues=true");
    onLoop<bool>([&] {
        handling.onTagDefinitionsUpdated(makeTagDefinitionList({a}));
        open(live);
        return true;
    });
    std::vector<std::weak_ptr<std::vector<TagUpdate> const>> flood;
    std::size_t mostAlive = 0;
    for (int i = 0; i < BATCHES; ++i) {
        auto batch = std::make_shared<std::vector<TagUpdate> const>(
            std::vector<TagUpdate>{{"2_1", "A", std::nullopt, tag(i, t0 + std::chrono::seconds(i))}});
        flood.push_back(batch);
        onLoop<bool>([&, batch = std::move(batch)]() mutable {
            handling.onTagUpdated(batch);
            return true;
        });
        auto const alive = std::count_if(flood.begin(), flood.end(), [](auto const& held) { return !held.expired(); });
        mostAlive = std::max<std::size_t>(mostAlive, alive);
    }
    busy.set_value();
    EXPECT_LE(mostAlive * ELEMENTS * sizeof(TagFieldValue), TagHandling::MAX_HELD_BATCH_BYTES);

    std::map<std::string, std::string> every;
    for (std::uint32_t index = 0; index < ELEMENTS; ++index) every["2_1_" + std::to_string(index)] = "99.0";
    ASSERT_TRUE(
        OstrelIot::Testing::eventually([&] { return onLoop<bool>([&] { return lastShown(*live) == every; }); }, 60s));
    EXPECT_TRUE(onLoop<std::vector<std::uint16_t>>([&] { return live->closes; }).empty());
}
#pragma GCC diagnostic pop

// A client that reads nothing keeps its feed waiting for room, holding the
// batches that come; one that reads holds them only while its values are
// read. A flood of long texts: the one that reads nothing lets its batches
// go once past its share, and the server never holds more than that share
// for it; the reader, whose values are read meanwhile, keeps its batches,
// reads its values once, and ends with the newest value of every element.
TEST_F(TagFeedSnapshotTest, AFeedThatReadsNothingLetsItsBatchesGoNotTheReader) {
    constexpr std::uint32_t ELEMENTS = 64;
    constexpr int BEFORE_READER = 28, WHILE_READ = 6;  // batches of some 1 MiB each
    TimePoint const t0{std::chrono::hours(24 * 365 * 50)};
    auto const text = [](int batch) { return std::string(16 * 1024, static_cast<char>('a' + batch % 26)); };
    auto const values = [&](int batch) {
        std::vector<TagFieldValue> texts;
        for (std::uint32_t index = 0; index < ELEMENTS; ++index) {
            texts.push_back({index, text(batch), t0 + std::chrono::seconds(batch)});
        }
        return texts;
    };
    // The tag cache holds the newest values.
    calls(tagCache).setAnswer("readElements", std::vector<Tag>{Tag{"2_1", "A", values(0)}});
    TagDefinition a;
    a.id = "2_1";
    a.arraySize = ELEMENTS;
    // Its values take several messages: it stops reading after the first.
    auto const stalled = std::make_shared<RecordingConnection>("currentValues=true");
    stalled->queueing = true;
    onLoop<bool>([&] {
        handling.onTagDefinitionsUpdated(makeTagDefinitionList({a}));
        open(stalled);
        return true;
    });
    ASSERT_TRUE(OstrelIot::Testing::eventually(
        [&] { return onLoop<bool>([&] { return stalled->queued > FeedSteps::ROOM; }); }, 30s));

    std::vector<std::weak_ptr<std::vector<TagUpdate> const>> flood;
    std::size_t mostAlive = 0;
    auto const publish = [&](int i) {
        calls(tagCache).setAnswer("readElements", std::vector<Tag>{Tag{"2_1", "A", values(i)}});
        auto batch = std::make_shared<std::vector<TagUpdate> const>(
            std::vector<TagUpdate>{{"2_1", "A", std::nullopt, values(i)}});
        flood.push_back(batch);
        onLoop<bool>([&, batch = std::move(batch)]() mutable {
            handling.onTagUpdated(std::exchange(batch, nullptr));
            return true;
        });
        auto const alive = std::count_if(flood.begin(), flood.end(), [](auto const& held) { return !held.expired(); });
        mostAlive = std::max<std::size_t>(mostAlive, alive);
    };
    int published = 1;
    for (; published <= BEFORE_READER; ++published) publish(published);

    // The reader's values are read while the lists' worker is busy.
    std::promise<void> busy;
    lists.post([done = busy.get_future().share()](Web::AnswerWorker::Stopping const&) { done.wait(); });
    auto const reader = std::make_shared<RecordingConnection>("currentValues=true");
    onLoop<bool>([&] {
        open(reader);
        return true;
    });
    for (int i = 0; i < WHILE_READ; ++i, ++published) publish(published);
    busy.set_value();

    std::map<std::string, std::string> newest;
    for (std::uint32_t index = 0; index < ELEMENTS; ++index) {
        newest["2_1_" + std::to_string(index)] = nlohmann::json(text(published - 1)).dump();
    }
    ASSERT_TRUE(OstrelIot::Testing::eventually(
        [&] { return onLoop<bool>([&] { return lastShown(*reader) == newest; }); }, 60s));
    EXPECT_EQ(calls(tagCache).count("readElements"), 2u) << "the reader read its values once";
    EXPECT_TRUE(onLoop<std::vector<std::uint16_t>>([&] { return reader->closes; }).empty());
    EXPECT_LE(mostAlive * ELEMENTS * text(0).size(), TagHandling::HELD_BATCH_BYTES_PER_CONNECTION)
        << mostAlive << " batches";
}

// A tag larger than a step is read in parts and sent a message per step,
// each once the connection has room: what waits for a slow client stays within
// the room and one message.
TEST_F(TagFeedSnapshotTest, ATagLargerThanAStepGoesInSeveralStepsEachWithinTheRoom) {
    constexpr std::uint32_t ELEMENTS = 16;
    std::string const text(60'000, 'x');
    std::vector<TagFieldValue> values;
    for (std::uint32_t index = 0; index < ELEMENTS; ++index) values.push_back({index, text, {}});
    calls(tagCache).setAnswer("readElements", std::vector<Tag>{Tag{"2_1", "A", values}});
    TagDefinition a;
    a.id = "2_1";
    a.type = TagType::String;
    a.arraySize = ELEMENTS;
    auto const live = std::make_shared<RecordingConnection>("currentValues=true");
    live->queueing = true;
    onLoop<bool>([&] {
        handling.onTagDefinitionsUpdated(makeTagDefinitionList({a}));
        open(live);
        return true;
    });
    auto const received = [&] {
        return onLoop<std::size_t>([&] {
            std::size_t elements = 0;
            for (auto const& message : shown(*live)) elements += message.size();
            return elements;
        });
    };
    // A client that reads only what waits once the feed waits for room.
    while (received() < ELEMENTS) {
        ASSERT_TRUE(OstrelIot::Testing::eventually(
            [&] { return onLoop<bool>([&] { return live->queued > FeedSteps::ROOM; }) || received() == ELEMENTS; },
            30s));
        onLoop<bool>([&] {
            live->queued = 0;
            return true;
        });
    }
    auto const sent = onLoop<std::size_t>([&] { return live->sent.size(); });
    EXPECT_GT(sent, 4u);
    EXPECT_LE(onLoop<std::size_t>([&] { return live->mostQueued; }),
              FeedSteps::ROOM + 2 * TagHandling::CURRENT_VALUES_SLICE_BYTES);
}

// A client that reads nothing is looked at ever less often, not every few
// milliseconds for as long as it stays connected.
TEST_F(TagFeedSnapshotTest, AConnectionWithoutRoomIsLookedAtEverLessOften) {
    calls(tagCache).setAnswer("readElements", std::vector<Tag>{Tag{"2_1", "A", {TagFieldValue{0, 1.0, {}}}}});
    TagDefinition a;
    a.id = "2_1";
    auto const live = std::make_shared<RecordingConnection>("currentValues=true");
    live->queued = FeedSteps::ROOM + 1;
    auto const start = std::chrono::steady_clock::now();
    onLoop<bool>([&] {
        handling.onTagDefinitionsUpdated(makeTagDefinitionList({a}));
        open(live);
        return true;
    });
    // Ten looks took 200 ms when each came 20 ms after the last.
    ASSERT_TRUE(
        OstrelIot::Testing::eventually([&] { return onLoop<std::size_t>([&] { return live->looks; }) >= 10; }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(onLoop<std::vector<std::string>>([&] { return live->sent; }).empty());
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver
