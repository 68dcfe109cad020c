// The live feed's current values of a project larger than the server's
// websocket budget: the real tag cache, a web server of the editor's kind
// with a small budget, a client that reads and clients that do not.
#include "EditorLoopServer.hpp"
#include "EditorTestSupport.hpp"
#include "TagHandling.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/CountingTagCache.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/web/Server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver {
namespace {

using OstrelIot::Testing::eventually;
using TagEditorWebserver::Testing::FeedClient;

// Numeric arrays, and texts of 60,000 characters that fill a message each.
constexpr std::size_t NUMBER_TAGS = 96, TEXT_TAGS = 4, TAGS = NUMBER_TAGS + TEXT_TAGS;
constexpr std::uint32_t ELEMENTS = 1000, TEXT_ELEMENTS = 8;
std::string const TEXT(60'000, 'x');
// Far below the project's values as JSON (some 6 MB).
constexpr std::size_t BUDGET = 2 * 1024 * 1024;
// Each connection holds up to FeedSteps::ROOM and one read's messages:
// these and the reader stay within the budget together.
constexpr int NON_READERS = 2;

class TagFeedCurrentValuesTest : public SystemService::Testing::BrokerTest {
protected:
    void SetUp() override {
        load({cache});
        cache->start({});
        std::vector<TagDefinition> definitions(TAGS);
        for (std::size_t i = 0; i < TAGS; ++i) {
            definitions[i].id = "2_" + std::to_string(i);
            definitions[i].name = "Big" + std::to_string(i);
            definitions[i].arraySize = ELEMENTS;
            definitions[i].defaultValue = 1.5;
            if (i >= NUMBER_TAGS) {
                definitions[i].type = TagType::String;
                definitions[i].arraySize = TEXT_ELEMENTS;
                definitions[i].defaultValue = TEXT;
            }
            expected[definitions[i].id] = definitions[i].defaultValue;
        }
        if (longArray > 0) {
            definitions.push_back(definitions.front());
            definitions.back().id = "2_999";
            definitions.back().name = "Trace";
            definitions.back().arraySize = longArray;
            expected["2_999"] = 1.5;
        }
        auto const list = makeTagDefinitionList(definitions);
        broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(definitions);
        ASSERT_TRUE(eventually(
            [&] { return broker->getTagCacheService()->readAll(std::nullopt).size() == definitions.size(); }));
        port = editor.start([&] { handling.onTagDefinitionsUpdated(list); });
    }
    void TearDown() override {
        editor.stop();
        cache->stop();
    }

    std::shared_ptr<IService> cache = TagCache::Service::create();
    // The elements of one more tag, when a test wants one.
    std::uint32_t longArray = 0;
    Testing::EditorLoopServer editor{BUDGET};
    TagHandling handling{broker, editor.loop, editor.server.routes(), editor.server.websockets(), editor.lists};
    OstrelIot::Testing::LogCapture log;
    std::uint16_t port = 0;
    std::map<std::string, TagValue> expected;
};

// The project's values are some three times the server's websocket budget:
// a client that reads gets each element of each tag, in messages the budget
// takes, while clients that do not read hold so little that the server
// closes none of them for its budget.
TEST_F(TagFeedCurrentValuesTest, AReadingClientGetsEveryValueOfAProjectLargerThanTheBudget) {
    std::vector<std::unique_ptr<Testing::SlowFeedClient>> stalled;
    for (int i = 0; i < NON_READERS; ++i)
        stalled.push_back(std::make_unique<Testing::SlowFeedClient>(port, "/api/tags/live?currentValues=true"));

    FeedClient reader("ws://127.0.0.1:" + std::to_string(port) + "/api/tags/live?currentValues=true",
                      {"--timeout-ms=120000"});
    ASSERT_TRUE(reader.opened());
    std::set<std::string> received;
    std::size_t messages = 0;
    constexpr std::size_t ALL = NUMBER_TAGS * ELEMENTS + TEXT_TAGS * TEXT_ELEMENTS;
    while (received.size() < ALL) {
        auto const event = reader.next(std::chrono::seconds(60));
        ASSERT_EQ(event.value("event", ""), "message") << event.dump() << " after " << received.size();
        auto const data = event.at("data").get<std::string>();
        EXPECT_LE(data.size(), BUDGET / 8);
        ++messages;
        for (auto const& update : nlohmann::json::parse(data)) {
            for (auto const& element : update.at("values")) {
                auto const& id = update.at("id").get<std::string>();
                auto const& value = expected.at(id);
                if (value.isText()) {
                    EXPECT_EQ(element.at("value"), value.get<std::string>());
                } else {
                    EXPECT_EQ(element.at("value"), 1.5);
                }
                received.insert(update.at("id").get<std::string>() + "_" + element.at("index").dump());
            }
        }
    }
    EXPECT_EQ(received.size(), ALL);
    EXPECT_FALSE(log.contains("Closing websocket"));
    EXPECT_GT(messages, 1u);
}

// The project with a tag of 65,536 numbers, over a tag cache that counts
// what its readings hand out.
class TagFeedLongArrayTest : public TagFeedCurrentValuesTest {
protected:
    TagFeedLongArrayTest() {
        cache = counting;
        longArray = 65'536;
    }
    std::shared_ptr<OstrelIot::Testing::CountingTagCache> counting =
        std::make_shared<OstrelIot::Testing::CountingTagCache>();
};

// A tag longer than a step is read a step's elements at a time: the feed's
// worker never holds the whole array (it held all 65,536 elements, some
// 4 MB, while their messages went out), and the client still gets every
// element of every tag once.
TEST_F(TagFeedLongArrayTest, ATagLongerThanAStepIsReadAStepsElementsAtATime) {
    counting->resetCounts();
    FeedClient reader("ws://127.0.0.1:" + std::to_string(port) + "/api/tags/live?currentValues=true",
                      {"--timeout-ms=120000"});
    ASSERT_TRUE(reader.opened());
    std::set<std::string> received;
    std::size_t repeated = 0;
    constexpr std::size_t ALL = NUMBER_TAGS * ELEMENTS + TEXT_TAGS * TEXT_ELEMENTS + 65'536;
    while (received.size() < ALL) {
        auto const event = reader.next(std::chrono::seconds(60));
        ASSERT_EQ(event.value("event", ""), "message") << event.dump() << " after " << received.size();
        for (auto const& update : nlohmann::json::parse(event.at("data").get<std::string>())) {
            for (auto const& element : update.at("values")) {
                auto const id = update.at("id").get<std::string>() + "_" + element.at("index").dump();
                if (!received.insert(id).second) ++repeated;
            }
        }
    }
    EXPECT_EQ(repeated, 0u);
    EXPECT_TRUE(received.contains("2_999_65535"));
    EXPECT_LE(counting->mostElementsOfOneTag(), TagHandling::CURRENT_VALUES_ELEMENTS);
}

// The project over a tag cache that counts what its readings hand out.
class TagFeedStepTest : public TagFeedCurrentValuesTest {
protected:
    TagFeedStepTest() { cache = counting; }
    std::shared_ptr<OstrelIot::Testing::CountingTagCache> counting =
        std::make_shared<OstrelIot::Testing::CountingTagCache>();
};

// A feed reads about a message's values a step, numbers and texts alike: the
// values read wait on the feed until its messages have room, so a client
// that stops reading leaves it holding little more than the messages that
// wait for it (a step of 4,096 numbers, or four texts, held several times
// that). A client that comes next gets every value.
TEST_F(TagFeedStepTest, AStepReadsAboutAMessagesValues) {
    counting->resetCounts();
    Testing::SlowFeedClient stalled(port, "/api/tags/live?currentValues=true");
    FeedClient reader("ws://127.0.0.1:" + std::to_string(port) + "/api/tags/live?currentValues=true",
                      {"--timeout-ms=120000"});
    ASSERT_TRUE(reader.opened());
    std::set<std::string> received;
    constexpr std::size_t ALL = NUMBER_TAGS * ELEMENTS + TEXT_TAGS * TEXT_ELEMENTS;
    while (received.size() < ALL) {
        auto const event = reader.next(std::chrono::seconds(60));
        ASSERT_EQ(event.value("event", ""), "message") << event.dump() << " after " << received.size();
        for (auto const& update : nlohmann::json::parse(event.at("data").get<std::string>())) {
            for (auto const& element : update.at("values"))
                received.insert(update.at("id").get<std::string>() + "_" + element.at("index").dump());
        }
    }
    EXPECT_EQ(received.size(), ALL);
    EXPECT_GT(counting->mostBytesOfOneRead(), 0u);
    EXPECT_LE(counting->mostBytesOfOneRead(), 2 * FeedSteps::STEP_BYTES);
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver
