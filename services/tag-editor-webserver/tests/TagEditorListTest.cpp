// The editor's answers that grow with the project, with the real tag cache,
// tag definition store and data logger on the real broker, over loopback.
#include "EditorServerFixture.hpp"

#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/standins/StandinService.hpp"
#include "ostrel/testing/Eventually.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver::Testing {
namespace {

using nlohmann::json;
using OstrelIot::Testing::eventually;

// Holds the tag cache's thread in the next batch it publishes, until
// released: a read of every tag waits behind it meanwhile.
class CacheGate : public Standins::StandinService, public ITagUpdatedHandler {
public:
    CacheGate() : StandinService("cache-gate", "cache-gate", "Telemetry") {}
    void tagsUpdated(TagUpdateBatch const&) override {
        if (!armed.exchange(false)) return;
        holding = true;
        released.wait();
    }

    std::atomic<bool> armed{false};
    std::atomic<bool> holding{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

class TagEditorLargeProjectTest : public TagEditorTest {
protected:
    std::vector<std::shared_ptr<IService>> extraServices() override { return {gate}; }
    void TearDown() override {
        if (!gate->released.valid() || gate->released.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            gate->release.set_value();
        TagEditorTest::TearDown();
    }

    // Numeric arrays "L0", "L1", ... of the project.
    void defineArrays(int arrays, int elements) {
        std::vector<TagDefinition> definitions;
        for (int i = 0; i < arrays; ++i) {
            auto definition = numericDefinition("Large" + std::to_string(i), "L" + std::to_string(i));
            definition["arraySize"] = elements;
            definitions.push_back(TagDefinitionConverter::fromJson(definition));
        }
        broker->getTagDefinitionService()->setTagDefinitions(definitions);
        ASSERT_TRUE(eventually(
            [&] { return broker->getTagCacheService()->readAll(std::nullopt).size() == definitions.size(); }));
    }
    // Writes L2[5] = 7, and holds the cache's thread in publishing it.
    void holdTheCache() {
        gate->armed = true;
        broker->getTagService()->writeTag("L2", TagValue(7.0), 5, std::nullopt);
        ASSERT_TRUE(eventually([&] { return gate->holding.load(); }));
    }
    // Whether the editor answers a request that needs its loop alone while
    // the cache is held; the cache goes on afterwards either way.
    bool answersMeanwhile() {
        auto other = std::async(std::launch::async, [this] { return send("GET", "/api/drivers"); });
        auto const answered = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        gate->release.set_value();
        return answered && other.get().status == 200;
    }
    // Each tag's element 5 as the list or the first feed message has it.
    static void expectArrays(json const& tags, int arrays, int elements) {
        ASSERT_EQ(tags.size(), arrays);
        for (auto const& tag : tags) {
            ASSERT_EQ(tag.at("values").size(), elements) << tag.at("id");
            EXPECT_EQ(tag.at("values").at(5).at("value"), tag.at("id") == "L2" ? 7.0 : 1.0) << tag.at("id");
            EXPECT_EQ(tag.at("values").at(5).at("state"), "OK");
        }
    }

    std::shared_ptr<CacheGate> gate = std::make_shared<CacheGate>();
};

// The list of every tag grows with the project (some 26 MB near the element
// limit): it is read and written off the editor's loop, which answers other
// requests meanwhile. The tag cache is held while the list is asked for, so
// that the list cannot be done before the other request is answered.
TEST_F(TagEditorLargeProjectTest, TheListOfEveryTagIsBuiltOffTheLoopWhileOtherRequestsAreAnswered) {
    constexpr int arrays = 4;
    constexpr int elements = 65'536;
    defineArrays(arrays, elements);
    holdTheCache();
    // Sent whole before the other request is made, so that the editor has it first.
    boost::asio::io_context client;
    boost::asio::ip::tcp::socket socket(client);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(
        socket,
        boost::asio::buffer(std::string("GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
    ASSERT_TRUE(answersMeanwhile()) << "the editor's loop waited for the list of every tag";

    std::string received;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(received), ec);
    auto const headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << ec.message();
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received.substr(0, headEnd);
    expectArrays(json::parse(received.substr(headEnd + 4)), arrays, elements);
}

// The live feed's current values are as large as the list: a connection
// that asks for them gets them as its first message, read off the loop.
TEST_F(TagEditorLargeProjectTest, AFeedsCurrentValuesAreReadOffTheLoopWhileOtherRequestsAreAnswered) {
    constexpr int arrays = 3;
    constexpr int elements = 100;
    defineArrays(arrays, elements);
    holdTheCache();
    FeedClient live(feedUrl("/api/tags/live?currentValues=true"));
    // The connection's values are asked for as it opens: a loop that reads
    // them itself never gets as far as completing the handshake.
    auto const opened = live.next();
    ASSERT_EQ(opened.is_object() ? opened.value("event", "") : "", "open")
        << "the editor's loop waited for a feed's current values";
    ASSERT_TRUE(answersMeanwhile()) << "the editor's loop waited for a feed's current values";
    expectArrays(live.messageJson(), arrays, elements);
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver::Testing
