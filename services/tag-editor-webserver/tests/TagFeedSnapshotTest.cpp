// The live feed's current values against the batches that wait behind them,
// without a network: the feed's connections are stood in for by recording
// ones, the tag cache by a stand-in, on a loop of its own as in the service.
#include "TagHandling.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/Eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver {
namespace {

using namespace std::chrono_literals;

class RecordingConnection : public Web::WebsocketConnection {
public:
    explicit RecordingConnection(std::string query) { upgrade.query = std::move(query); }
    Web::Request const& request() const override { return upgrade; }
    void send(std::shared_ptr<std::string const> message) override { sent.push_back(*message); }
    void close(std::uint16_t, std::string) override {}
    std::size_t queuedBytes() const override { return 0; }

    Web::Request upgrade;
    std::vector<std::string> sent;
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
    calls(tagCache).setAnswer("read",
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

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver
