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
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/standins/StandinService.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/Sanitizers.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace OstrelIot::TagEditorWebserver::Testing {
namespace {

using nlohmann::json;
using OstrelIot::Testing::eventually;

// The sizes of the chunks of a chunked answer, from the text after the
// answer's head, up to its last chunk or as far as it came.
std::vector<std::size_t> chunkSizes(std::string const& coded) {
    std::vector<std::size_t> sizes;
    for (std::size_t at = 0;;) {
        auto const lineEnd = coded.find("\r\n", at);
        if (lineEnd == std::string::npos) return sizes;
        auto const size = std::stoul(coded.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0 || lineEnd + 2 + size + 2 > coded.size()) return sizes;
        sizes.push_back(size);
        at = lineEnd + 2 + size + 2;
    }
}

// The body of a chunked answer as a client that reads it gets it, from the
// text after the answer's head; what is not chunked coding comes back as
// it is, and a cut body (no last chunk) as far as it came, with "(cut)".
std::string dechunked(std::string const& coded) {
    std::string body;
    std::size_t at = 0;
    while (true) {
        auto const lineEnd = coded.find("\r\n", at);
        if (lineEnd == std::string::npos) return body + "(cut)";
        auto const size = std::stoul(coded.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0) return body;
        if (lineEnd + 2 + size + 2 > coded.size()) return body + "(cut)";
        body.append(coded, lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
}

// Everything a connection is sent until the server closes it, the answer's
// body decoded; "" when no answer's head came.
std::string bodyOf(std::string const& received) {
    auto const headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos) return "";
    auto const head = received.substr(0, headEnd);
    auto const rest = received.substr(headEnd + 4);
    return head.find("Transfer-Encoding: chunked") != std::string::npos ? dechunked(rest) : rest;
}

// What a client reads of an answer it does not keep: its first 4 KiB (the
// head, and the whole of a short answer), the last bytes and how many came,
// read through a small buffer until the server closes, so that the client's
// own heap holds none of a long answer.
struct Dropped {
    std::string head;
    std::string tail;
    std::size_t bytes = 0;
};
Dropped sendAndDrop(std::uint16_t port, std::string const& method, std::string const& path, std::string const& body) {
    boost::asio::io_context client;
    boost::asio::ip::tcp::socket socket(client);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(method + " " + path +
                                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                                   "Content-Type: application/json\r\nContent-Length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n"));
    boost::asio::write(socket, boost::asio::buffer(body));
    Dropped dropped;
    std::array<char, 64 * 1024> buffer{};
    boost::system::error_code ec;
    while (!ec) {
        auto const got = socket.read_some(boost::asio::buffer(buffer), ec);
        std::string_view const piece(buffer.data(), got);
        if (dropped.head.size() < 4096) dropped.head.append(piece.substr(0, 4096 - dropped.head.size()));
        dropped.tail =
            (dropped.tail + std::string(piece)).substr(std::max<std::size_t>(dropped.tail.size() + got, 64) - 64);
        dropped.bytes += got;
    }
    return dropped;
}

// A long list of definitions created at once (45,000, about 16 MB of JSON)
// costs the process, while it is taken and answered, what the definitions
// keep once taken and less than its text more: never the answer's text
// whole beside the created list, nor a copy of that list beside the
// store's, for the answer or for the feeds.
TEST_F(TagEditorTest, ALongListOfCreatedDefinitionsCostsAboutWhatItKeepsWhileItIsTakenAndAnswered) {
    // Where the heap's figures say nothing (ThreadSanitizer), a shorter
    // list takes the same way in seconds.
    std::size_t const COUNT = OstrelIot::Testing::HEAP_FIGURES ? 45'000 : 2'000;
    TagDefinition model;
    model.additionalDriverValue = "bench";
    model.numericValue = TagDefinitionNumericValues{};
    std::string body = "[";
    for (std::size_t i = 0; i < COUNT; ++i) {
        model.name = "Posted" + std::to_string(i);
        if (i > 0) body += ',';
        body += TagDefinitionConverter::toJson(model).dump();
    }
    body += ']';

    // The peak lasts as long as the store's taking in of the list.
    OstrelIot::Testing::PeakSampler heap(std::chrono::microseconds(200));
    auto const heapBefore = heap.start();
    auto const reply = sendAndDrop(port, "POST", "/api/tagDefinition", body);
    auto const peak = heap.stop();
    ASSERT_TRUE(reply.head.starts_with("HTTP/1.1 200 OK\r\n")) << reply.head;
    EXPECT_GT(reply.bytes, body.size());
    EXPECT_NE(reply.tail.find(']'), std::string::npos) << reply.tail;
    ASSERT_EQ(stored().size(), COUNT);
    auto const kept = OstrelIot::Testing::heapInUse() - std::min(OstrelIot::Testing::heapInUse(), heapBefore);
    if (OstrelIot::Testing::HEAP_FIGURES) {
        // While the list is taken in and answered, what is kept and the
        // part being written; before, the body and the list read from it,
        // which is less than the store keeps of it.
        EXPECT_LE(peak, kept + body.size()) << "body " << body.size() << " bytes, kept " << kept;
    }
}

// A body within the server's bound of text but of many small values makes a
// tree of some thirty times its text (half a GB for 16 MiB): whatever the
// route, it is refused with the reason once its tree takes
// MAX_JSON_BODY_TREE_BYTES (an element of a list of definitions,
// MAX_JSON_ELEMENT_TREE_BYTES). The process holds such a body once, the
// request's own text, which the read off the loop takes as it is: while it
// arrives, its text and the pieces it came in (half of it and two pieces of
// a MiB more at most); while it is read, its text and its tree, which never
// takes more than its bound, not even for the moment a long list's storage
// doubles (the old block beside the new). A text as large that is no JSON
// makes no tree and costs what its arrival does. A logger of 50,000 elements, a
// large body of its kind, is still read whole and created.
TEST_F(TagEditorTest, ABodyOfManySmallValuesIsRefusedOnceItsTreeTakesItsBound) {
    // Just below the server's bound of a body where the heap's figures are
    // checked; elsewhere (the sanitizers' builds) a quarter of it, whose
    // trees still pass their bounds by far, and whose parse under
    // ThreadSanitizer takes seconds, not a minute.
    constexpr std::size_t BYTES = OstrelIot::Testing::HEAP_FIGURES ? 16 * 1024 * 1024 - 4096 : 4 * 1024 * 1024;
    auto const many = [](std::string const& head, std::string const& item, std::string const& tail) {
        std::string body = head;
        while (body.size() + item.size() + tail.size() + 1 < BYTES)
            body += (body.size() > head.size() ? "," : "") + item;
        return body + tail;
    };
    auto definition = numericDefinition("Padded").dump();
    definition.pop_back();
    auto const padded = many(definition + R"(,"pad":[)", "{}", "]}");
    json logger = loggerDefinition("0f8fad5b-d9cb-469f-a165-70867728950e", "2_0_0");
    for (std::size_t i = 1; i < 50'000; ++i)
        logger["tags"].push_back({{"id", "2_" + std::to_string(i) + "_0"}, {"threshold", 0.0}});
    struct Case {
        char const* what;
        char const* method;
        char const* path;
        std::string body;
        int status;
        // The bound of its tree, named in the answer; none for a body that
        // is read, or that makes no tree.
        std::optional<std::size_t> bound;
    };
    Case const cases[] = {
        {"loggers of empty objects", "POST", "/api/loggerDefinitions", many("[", "{}", "]"), 400,
         MAX_JSON_BODY_TREE_BYTES},
        {"values of empty arrays", "PUT", "/api/tags/Written", many(R"({"id":"Written","values":[)", "[]", "]}"), 400,
         MAX_JSON_BODY_TREE_BYTES},
        {"a definition padded with empty objects", "POST", "/api/tagDefinition", padded, 400, MAX_JSON_BODY_TREE_BYTES},
        {"a list of one definition padded", "POST", "/api/tagDefinition", "[" + padded + "]", 400,
         MAX_JSON_ELEMENT_TREE_BYTES},
        {"a text that is no JSON", "POST", "/api/loggerDefinitions", std::string(BYTES, 'x'), 400, std::nullopt},
        {"a logger of 50,000 elements", "POST", "/api/loggerDefinitions", logger.dump(), 200, std::nullopt},
    };
    constexpr std::size_t MIB = 1024 * 1024;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        OstrelIot::Testing::PeakSampler heap(std::chrono::microseconds(200));
        auto const reply = sendAndDrop(port, c.method, c.path, c.body);
        auto const peak = heap.stop();
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply.head;
        if (c.status == 200) continue;
        if (c.bound) {
            auto const reason = bodyOf(reply.head);
            EXPECT_TRUE(reason.starts_with("body not read: ")) << reason;
            EXPECT_NE(reason.find(std::to_string(*c.bound) + " bytes"), std::string::npos) << reason;
        }
        auto const text = c.body.size();
        auto const tree = c.bound.value_or(0);
        if (OstrelIot::Testing::HEAP_FIGURES) {
            EXPECT_LE(peak, text + std::max(text / 2, tree) + 2 * MIB) << "body " << text << " bytes";
        }
    }
}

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
    expectArrays(json::parse(bodyOf(received)), arrays, elements);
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

// The list of every tag on a server of the editor's kind, with the real tag
// cache and tag definition store, asked from several loopback addresses.
class ListRoomTest : public SystemService::Testing::BrokerTest {
protected:
    // A list of some 9 MB: more than the kernel's buffers of both ends of
    // a connection that does not read take, so that its answer stays held.
    // Tags of 2,048 elements: two to a read of the cache, a few to a part.
    static constexpr int ARRAYS = 160;
    static constexpr int ELEMENTS = 2'048;

    explicit ListRoomTest(std::size_t share = Web::ServerSettings{}.answerBytesPerAddress)
        : editor{32 << 20, false, share} {}

    void SetUp() override {
        selectProjectPlant();
        load({cache, store});
        cache->start({});
        store->start({});
        auto const definitions = arrays(ARRAYS);
        broker->getTagDefinitionService()->setTagDefinitions(definitions);
        ASSERT_TRUE(eventually([&] { return broker->getTagCacheService()->readAll(std::nullopt).size() == ARRAYS; }));
        port = editor.start([&] { handling.onTagDefinitionsUpdated(makeTagDefinitionList(definitions)); });
    }
    // The first `count` numeric arrays "L0", "L1", ...
    static std::vector<TagDefinition> arrays(int count) {
        std::vector<TagDefinition> definitions;
        for (int i = 0; i < count; ++i) {
            auto definition = numericDefinition("Large" + std::to_string(i), "L" + std::to_string(i));
            definition["arraySize"] = ELEMENTS;
            definitions.push_back(TagDefinitionConverter::fromJson(definition));
        }
        return definitions;
    }
    void TearDown() override {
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
    static std::string statusLineOf(boost::asio::ip::tcp::socket& socket, std::string& received) {
        boost::system::error_code ec;
        auto const end = boost::asio::read_until(socket, boost::asio::dynamic_buffer(received), "\r\n", ec);
        return ec ? "read failed: " + ec.message() : received.substr(0, end - 2);
    }
    static std::string statusLineOf(boost::asio::ip::tcp::socket& socket) {
        std::string received;
        return statusLineOf(socket, received);
    }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // The text of one read of every tag, as the list is when no tag changes.
    std::string wholeList() {
        std::string text;
        JsonText out(&text);
        for (auto const& tag : broker->getTagCacheService()->readAll(std::nullopt)) {
            out += text.empty() ? '[' : ',';
            TagConverter::appendJson(out, tag);
        }
        out += ']';
        return text;
    }

    OstrelIot::Testing::TempHome home;
    OstrelIot::Testing::LogCapture log;
    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<IService> store = TagDefinitionStore::Service::create();
    EditorLoopServer editor;
    TagHandling handling{broker, editor.loop, editor.server.routes(), editor.server.websockets(), editor.lists};
    boost::asio::io_context client;
    std::uint16_t port = 0;
};

// An answer being written keeps no list of the tags of its own between its
// steps: one asked for between two changes of the definitions, by a client
// that never read, held the project's every definition for as long as its
// connection stayed open.
TEST_F(ListRoomTest, AListNotReadKeepsNoListOfTheDefinitionsOnceTheyChange) {
    auto first = makeTagDefinitionList(arrays(ARRAYS));
    std::weak_ptr<void const> const held = first;
    editor.loop->callInContextReturn<bool>([&] {
        handling.onTagDefinitionsUpdated(first);
        return true;
    });
    first = {};
    auto const socket = askAndNeverRead("127.0.0.1");
    ASSERT_EQ(statusLineOf(*socket), "HTTP/1.1 200 OK");
    editor.loop->callInContextReturn<bool>([&] {
        handling.onTagDefinitionsUpdated(makeTagDefinitionList(arrays(ARRAYS)));
        return true;
    });
    EXPECT_TRUE(eventually([&] { return held.expired(); })) << "the answer still holds the list it began with";
}

// The list's text is made as each connection drains it: clients that ask
// for it on many connections from a few addresses and never read hold a
// part or two on each (half a MiB ahead and the part being written), never
// the whole text, so that far more of them than whole lists would fit in
// the server's answer budget (128 MiB) leave a newcomer its list, whole and
// exact. A client that reads again gets the rest of its list; what the
// connections held goes back when they close.
TEST_F(ListRoomTest, ClientsThatNeverReadTheirListsHoldAFewPartsEachAndANewcomerGetsItsWholeList) {
    auto const expected = wholeList();
    ASSERT_GT(expected.size(), 8u << 20);
    // Whole lists for all of them would be about 200 MiB.
    char const* const addresses[] = {"127.0.7.2", "127.0.7.3", "127.0.7.4", "127.0.7.5"};
    constexpr std::size_t perAddress = 6;
    constexpr std::size_t stalled = 4 * perAddress;
    ASSERT_GT(stalled * expected.size(), Web::ServerSettings{}.answerBudget);
    // Half a MiB ahead and a part of a few hundred KiB.
    constexpr std::size_t heldByOne = 1 << 20;

    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
    std::vector<std::string> begun;
    for (auto const* address : addresses) {
        for (std::size_t i = 0; i < perAddress; ++i) {
            held.push_back(askAndNeverRead(address));
            begun.emplace_back();
            EXPECT_EQ(statusLineOf(*held.back(), begun.back()), "HTTP/1.1 200 OK") << address << " #" << i;
            EXPECT_LE(editor.server.answerWaitingBytes(), held.size() * heldByOne);
        }
    }

    std::atomic<bool> answered{false};
    auto newcomer = std::async(std::launch::async, [&] {
        auto answer = request("GET", url("/api/tags"), {}, {}, std::chrono::minutes(5));
        answered = true;
        return answer;
    });
    std::size_t most = 0;
    // Looked at while the newcomer's list is written, a few times a list.
    while (!answered) {
        most = std::max(most, editor.server.answerWaitingBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto const answer = newcomer.get();
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), expected.size());
    EXPECT_TRUE(answer.body == expected) << "the newcomer's list differs from the text of one read of every tag";
    EXPECT_LE(most, (stalled + 1) * heldByOne);

    // One that reads again gets the rest of its list.
    boost::system::error_code ec;
    boost::asio::read(*held.front(), boost::asio::dynamic_buffer(begun.front()), ec);
    auto const resumed = bodyOf(begun.front());
    EXPECT_EQ(resumed.size(), expected.size());
    EXPECT_TRUE(resumed == expected) << "a list read after a pause differs from the text of one read of every tag";

    held.clear();
    EXPECT_TRUE(eventually([&] { return editor.server.answerWaitingBytes() == 0; }))
        << editor.server.answerWaitingBytes();
    EXPECT_TRUE(eventually([&] { return editor.lists.waitingLists() == 0; }));
}

// A list is read from the tag cache as its client reads it: tags removed
// from the project while a client holds its list unread are left out of the
// rest of it, which stays one JSON array of whole tags in the definitions'
// order. Here the second half of the tags goes: more than the kernel's
// buffers and what the connection makes ahead could have taken before.
TEST_F(ListRoomTest, TagsRemovedWhileAListIsWrittenAreLeftOutAndTheListStaysOneArray) {
    auto const socket = askAndNeverRead("127.0.7.2");
    std::string received;
    ASSERT_EQ(statusLineOf(*socket, received), "HTTP/1.1 200 OK");
    broker->getTagDefinitionService()->setTagDefinitions(arrays(ARRAYS / 2));
    // The cache takes the shorter list in while the list's connection holds
    // its read: under ThreadSanitizer and load that takes seconds.
    ASSERT_TRUE(eventually([&] { return broker->getTagCacheService()->readAll(std::nullopt).size() == ARRAYS / 2; },
                           std::chrono::seconds(60)));

    boost::system::error_code ec;
    boost::asio::read(*socket, boost::asio::dynamic_buffer(received), ec);
    json tags;
    ASSERT_NO_THROW(tags = json::parse(bodyOf(received))) << bodyOf(received).substr(0, 200);
    ASSERT_TRUE(tags.is_array());
    EXPECT_GE(tags.size(), ARRAYS / 2);
    EXPECT_LT(tags.size(), ARRAYS) << "the list was read whole before the tags were removed";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(tags.at(i).at("id"), "L" + std::to_string(i));
        EXPECT_EQ(tags.at(i).at("values").size(), ELEMENTS) << i;
    }
}

// The same with a small answer share (2 MiB an address).
class SmallShareListRoomTest : public ListRoomTest {
protected:
    static constexpr std::size_t SHARE = 2 << 20;
    SmallShareListRoomTest() : ListRoomTest(SHARE) {}
};

// A client that holds its share of unwritten lists on connections it does
// not read gets 503 for the next list it asks for, before any of it is
// read (ListAnswersTest shows that no read happens), and another client's
// list is answered whole meanwhile.
TEST_F(SmallShareListRoomTest, AClientHoldingItsShareOfUnwrittenListsGets503AndAnotherClientsListIsWhole) {
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
    std::string refusal;
    while (refusal.empty() && held.size() < Web::ServerSettings{}.maxConnectionsPerAddress / 2) {
        held.push_back(askAndNeverRead("127.0.7.2"));
        auto const status = statusLineOf(*held.back());
        if (status != "HTTP/1.1 200 OK") refusal = status;
    }
    EXPECT_EQ(refusal, "HTTP/1.1 503 Service Unavailable");
    EXPECT_LE(editor.server.answerWaitingBytes(), SHARE);
    // Written on the loop after the refusal.
    EXPECT_TRUE(eventually([&] {
        return log.contains("Answering 127.0.7.2 with 503 in place of an answer of 262144");
    })) << log.dump();

    auto const answer = request("GET", url("/api/tags"), {}, {}, std::chrono::minutes(5));
    ASSERT_EQ(answer.status, 200);
    auto const tags = json::parse(answer.body);
    ASSERT_EQ(tags.size(), ARRAYS);
    for (auto const& tag : tags) EXPECT_EQ(tag.at("values").size(), ELEMENTS);
}

// A text array of a megabyte is one tag of the list: its values are cut
// into parts as any list's items are, so that no part of the answer (a
// chunk, as the connection holds and writes it) is much larger than
// PART_BYTES, and the text is still that of one read of every tag. Whole,
// the tag was one part of the array's size.
TEST_F(ListRoomTest, ATagOfAMegabyteOfTextsIsWrittenInPartsOfAboutAPart) {
    auto texts = TagDefinitionConverter::fromJson(numericDefinition("Texts", "T"));
    texts.type = TagType::String;
    // Defaults of nearly the 1 MiB a tag's defaults may take.
    texts.arraySize = 15;
    texts.defaultValue = std::string(64 * 1024, 'x');
    std::vector<TagDefinition> const definitions{TagDefinitionConverter::fromJson(numericDefinition("First", "F")),
                                                 texts,
                                                 TagDefinitionConverter::fromJson(numericDefinition("Last", "L"))};
    broker->getTagDefinitionService()->setTagDefinitions(definitions);
    ASSERT_TRUE(eventually([&] { return broker->getTagCacheService()->readAll(std::nullopt).size() == 3; },
                           std::chrono::seconds(60)));
    editor.loop->callInContextReturn<bool>([&] {
        handling.onTagDefinitionsUpdated(makeTagDefinitionList(definitions));
        return true;
    });
    auto const expected = wholeList();
    ASSERT_GT(expected.size(), 3 * ListAnswers::PART_BYTES);

    boost::asio::ip::tcp::socket socket(client);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(
        socket,
        boost::asio::buffer(std::string("GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
    std::string received;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(received), ec);
    auto const headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << ec.message();
    ASSERT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received.substr(0, headEnd);
    auto const body = bodyOf(received);
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected) << "the list differs from the text of one read of every tag";
    auto const sizes = chunkSizes(received.substr(headEnd + 4));
    ASSERT_FALSE(sizes.empty());
    // A part ends with the element that passes PART_BYTES: one text here.
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), ListAnswers::PART_BYTES + 128 * 1024)
        << sizes.size() << " parts";
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver::Testing
