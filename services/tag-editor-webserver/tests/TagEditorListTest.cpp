// The editor's answers that grow with the project, with the real tag cache,
// tag definition store and data logger on the real broker, over loopback.
#include "EditorLoopServer.hpp"
#include "EditorServerFixture.hpp"
#include "JsonText.hpp"
#include "TagConverter.hpp"
#include "TagHandling.hpp"

#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/standins/StandinService.hpp"
#include "ostrel/testing/Eventually.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver::Testing {
namespace {

using nlohmann::json;
using OstrelIot::Testing::eventually;

// Writes "First" and "Last" again, both to one value more than before, each
// time the tag cache publishes the last such write: one pair of writes
// always waits in the cache's queue behind whatever was queued before it.
class PairWriter : public Standins::StandinService, public ITagUpdatedHandler {
public:
    PairWriter() : StandinService("pair-writer", "pair-writer", "Telemetry") {}
    void tagsUpdated(TagUpdateBatch const& updates) override {
        for (auto const& update : *updates) {
            if (update.id != "First" || update.values.empty() || stopped) continue;
            auto const* value = std::get_if<double>(&update.values.front().value.value);
            if (value == nullptr) continue;
            ++written;
            broker->getTagService()->writeTags({{"First", *value + 1, 0, std::nullopt, TagWriter::System},
                                                {"Last", *value + 1, 0, std::nullopt, TagWriter::System}});
        }
    }
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> written{0};
};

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

class TagEditorWholeListTest : public TagEditorTest {
protected:
    std::vector<std::shared_ptr<IService>> extraServices() override { return {writer}; }
    void TearDown() override {
        writer->stopped = true;
        TagEditorTest::TearDown();
    }

    // "First", the arrays, a text array, a local tag and "Last", in this
    // order.
    void defineProject() {
        std::vector<TagDefinition> definitions{TagDefinitionConverter::fromJson(numericDefinition("First", "First"))};
        for (int i = 0; i < ARRAYS; ++i) {
            auto definition = numericDefinition("Large" + std::to_string(i), "L" + std::to_string(i));
            definition["arraySize"] = ELEMENTS;
            definitions.push_back(TagDefinitionConverter::fromJson(definition));
        }
        auto texts = TagDefinitionConverter::fromJson(numericDefinition("Texts", "T"));
        texts.type = TagType::String;
        texts.defaultValue = std::string("none");
        texts.arraySize = 3;
        definitions.push_back(texts);
        auto local = TagDefinitionConverter::fromJson(numericDefinition("Mine", "M"));
        local.local = true;
        definitions.push_back(local);
        definitions.push_back(TagDefinitionConverter::fromJson(numericDefinition("Last", "Last")));
        broker->getTagDefinitionService()->setTagDefinitions(definitions);
        ASSERT_TRUE(eventually([&] { return broker->getTagCacheService()->readAll(std::nullopt).size() == 7; }));
    }

    static constexpr int ARRAYS = 4;
    static constexpr int ELEMENTS = 65'536;
    std::shared_ptr<PairWriter> writer = std::make_shared<PairWriter>();
};

// The list of every tag is read from the tag cache a few tags at a time,
// with the cache's other work between: "First" and "Last" are always
// written together, and the list shows "Last" newer than "First". Read in
// one turn of the cache, it showed both at one value, and every write and
// push of every screen waited behind the whole project.
TEST_F(TagEditorWholeListTest, TheListOfEveryTagIsReadInStepsWithTheCachesOtherWorkBetween) {
    defineProject();
    broker->getTagService()->writeTags(
        {{"First", 1.0, 0, std::nullopt, TagWriter::System}, {"Last", 1.0, 0, std::nullopt, TagWriter::System}});
    ASSERT_TRUE(eventually([&] { return writer->written.load() >= 2; }));

    // Steps of four arrays between a writer's turns take a minute under a
    // sanitizer on a loaded machine; only an answer that never comes fails.
    auto const answer = request("GET", url("/api/tags"), {}, {}, std::chrono::minutes(5));
    writer->stopped = true;
    ASSERT_EQ(answer.status, 200);
    auto const tags = json::parse(answer.body);
    ASSERT_EQ(tags.size(), 7u);
    EXPECT_EQ(tags.front().at("id"), "First");
    EXPECT_EQ(tags.back().at("id"), "Last");
    auto const first = tags.front().at("values").at(0).at("value").get<double>();
    auto const last = tags.back().at("values").at(0).at("value").get<double>();
    EXPECT_GT(last, first) << "the cache did no other work between the list's first tag and its last";
}

// The list is the text it was when it was made from one read of every
// tag: every tag the cache holds globally, in the order of the definitions,
// each with all its elements; a local tag is not listed.
TEST_F(TagEditorWholeListTest, TheListOfEveryTagIsTheTextOfEveryTagTheCacheHolds) {
    writer->stopped = true;
    defineProject();
    broker->getTagService()->writeTags({{"L2", 7.0, 5, std::nullopt, TagWriter::System},
                                        {"T", std::string("\"quoted\" \u00e9"), 1, std::nullopt, TagWriter::System}});
    auto const cache = broker->getTagCacheService();
    ASSERT_TRUE(eventually([&] {
        for (auto const& tag : cache->readAll(std::nullopt)) {
            if (tag.id == "T") return tag.values.at(1).value == TagValue(std::string("\"quoted\" \u00e9"));
        }
        return false;
    }));

    std::string expected;
    JsonText text(&expected);
    for (auto const& tag : cache->readAll(std::nullopt)) {
        text += expected.empty() ? '[' : ',';
        TagConverter::appendJson(text, tag);
    }
    text += ']';
    // Steps of four arrays between a writer's turns take a minute under a
    // sanitizer on a loaded machine; only an answer that never comes fails.
    auto const answer = request("GET", url("/api/tags"), {}, {}, std::chrono::minutes(5));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), expected.size());
    EXPECT_TRUE(answer.body == expected) << "the list differs from the text of one read of every tag";
}

// The list of every tag on a server of the editor's kind with a small answer
// share (32 MiB an address), the real tag cache and tag definition store,
// asked from several loopback addresses.
class ListRoomTest : public SystemService::Testing::BrokerTest {
protected:
    // A list of some 9 MB: more than the kernel's buffers of both ends of
    // a connection that does not read take, so that its answer stays held.
    static constexpr int ARRAYS = 5;
    static constexpr int ELEMENTS = 65'536;
    static constexpr std::size_t SHARE = 32 * 1024 * 1024;

    void SetUp() override {
        selectProjectPlant();
        load({cache, store, gate});
        cache->start({});
        store->start({});
        std::vector<TagDefinition> definitions;
        for (int i = 0; i < ARRAYS; ++i) {
            auto definition = numericDefinition("Large" + std::to_string(i), "L" + std::to_string(i));
            definition["arraySize"] = ELEMENTS;
            definitions.push_back(TagDefinitionConverter::fromJson(definition));
        }
        broker->getTagDefinitionService()->setTagDefinitions(definitions);
        ASSERT_TRUE(eventually([&] { return broker->getTagCacheService()->readAll(std::nullopt).size() == ARRAYS; }));
        port = editor.start([&] { handling.onTagDefinitionsUpdated(makeTagDefinitionList(definitions)); });
    }
    void TearDown() override {
        if (gate->released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) gate->release.set_value();
        editor.stop();
        store->stop();
        cache->stop();
    }

    // A connection from the address that asks for the list and never reads
    // what comes, through a small receive window.
    std::unique_ptr<boost::asio::ip::tcp::socket> askAndNeverRead(char const* from) {
        auto socket = std::make_unique<boost::asio::ip::tcp::socket>(client);
        socket->open(boost::asio::ip::tcp::v4());
        socket->set_option(boost::asio::socket_base::receive_buffer_size(4096));
        socket->bind({boost::asio::ip::make_address(from), 0});
        socket->connect({boost::asio::ip::make_address("127.0.0.1"), port});
        boost::asio::write(
            *socket,
            boost::asio::buffer(std::string("GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
        return socket;
    }
    // The status line of the answer the server begins on the connection.
    static std::string statusLineOf(boost::asio::ip::tcp::socket& socket) {
        std::string received;
        boost::system::error_code ec;
        auto const end = boost::asio::read_until(socket, boost::asio::dynamic_buffer(received), "\r\n", ec);
        return ec ? "read failed: " + ec.message() : received.substr(0, end - 2);
    }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    OstrelIot::Testing::TempHome home;
    OstrelIot::Testing::LogCapture log;
    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<IService> store = TagDefinitionStore::Service::create();
    std::shared_ptr<CacheGate> gate = std::make_shared<CacheGate>();
    EditorLoopServer editor{32 * 1024 * 1024, false, SHARE};
    TagHandling handling{broker, editor.loop, editor.server.routes(), editor.server.websockets(), editor.lists};
    boost::asio::io_context client;
    std::uint16_t port = 0;
};

// A client that holds its share of unread lists gets 503 for each list it
// asks for next before any of it is read, whatever the cache is doing: the
// list thread does not build lists of megabytes that would be refused once
// built while another client's list waits behind them. Here the tag cache is
// held meanwhile, and a list that were read would wait for it. Another
// client's list is answered whole.
TEST_F(ListRoomTest, AClientHoldingItsShareOfUnreadListsGets503BeforeItsNextListIsRead) {
    auto const whole = request("GET", url("/api/tags"));
    ASSERT_EQ(whole.status, 200);
    auto const listBytes = whole.body.size();
    ASSERT_GT(listBytes, 8u * 1024 * 1024);
    ASSERT_LT(2 * listBytes, SHARE);

    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
    std::string refusal;
    while (refusal.empty() && held.size() <= SHARE / listBytes) {
        held.push_back(askAndNeverRead("127.0.7.2"));
        auto const status = statusLineOf(*held.back());
        if (status != "HTTP/1.1 200 OK") refusal = status;
    }
    EXPECT_EQ(refusal, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(held.size() - 1, SHARE / listBytes);

    gate->armed = true;
    broker->getTagService()->writeTag("L0", TagValue(7.0), 5, std::nullopt);
    ASSERT_TRUE(eventually([&] { return gate->holding.load(); }));
    constexpr std::size_t more = Web::AnswerWorker::MAX_QUEUED_JOBS_PER_ADDRESS + 4;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> refused;
    for (std::size_t i = 0; i < more; ++i) refused.push_back(askAndNeverRead("127.0.7.2"));
    ASSERT_TRUE(eventually([&] {
        return std::all_of(refused.begin(), refused.end(), [](auto const& socket) { return socket->available() > 0; });
    })) << "a list of the client that holds its share was read before it was refused";
    for (auto& socket : refused) EXPECT_EQ(statusLineOf(*socket), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(editor.lists.waitingLists(), 0u);

    auto other = std::async(std::launch::async, [this] { return request("GET", url("/api/tags")); });
    gate->release.set_value();
    auto const answer = other.get();
    ASSERT_EQ(answer.status, 200);
    auto const tags = json::parse(answer.body);
    ASSERT_EQ(tags.size(), ARRAYS);
    EXPECT_EQ(tags.at(0).at("values").size(), ELEMENTS);
    EXPECT_EQ(tags.at(0).at("values").at(5).at("value"), 7.0);
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver::Testing
