// The operator web server's HTTP routes and files, driven with curl.
#include "OperatorServerFixture.hpp"
#include "SessionIds.hpp"
#include "ServiceConfiguration.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/WriteOrderBounds.hpp"
#include "ostrel/testing/Eventually.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver::Testing;
using testing::HasSubstr;
using testing::Not;

namespace {

class OperatorRoutes : public OperatorServerTest {};

TEST_F(OperatorRoutes, StatusPageOfAProjectWithoutVisualisationEscapesWhatComesFromOutside) {
    OstrelIot::Testing::writeTextFile(projects() / "projects.json", R"(["Plant <&> \"1\""])");
    std::filesystem::create_directories(projects() / "Plant <&> \"1\"");
    // The name the panel reaches the device by is one of the device's; a
    // host name may hold "&" (the guard refuses "<" and ">" as malformed).
    OstrelIot::Testing::writeTextFile(projects().parent_path() / "configuration" / "global-configuration.json",
                                      R"({"allowedHostNames": ["panel&b"]})");
    startServer();
    struct Case {
        std::uint16_t httpsPort, httpPort;
        std::string link;
    };
    for (auto const& [systemHttps, systemHttp, link] :
         std::vector<Case>{{17701, 16701, R"(<a href="https://panel&amp;b:17701">System Management</a>)"},
                           {0, 16701, R"(<a href="http://panel&amp;b:16701">System Management</a>)"},
                           {0, 0, ""}}) {
        ports->httpsPort = systemHttps;
        ports->httpPort = systemHttp;
        for (auto const* path : {"/", "/index.htm"}) {
            auto const reply = request("GET", url(path), {}, {"-H", "Host: panel&b:16700"});
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_THAT(reply.body, HasSubstr("<title>Plant &lt;&amp;&gt; &quot;1&quot;</title>"));
            EXPECT_THAT(reply.body, HasSubstr("<body>The current project doesn't have a TESSAL-WEB visualisation. " +
                                              link + "</body>"));
        }
    }
}

TEST_F(OperatorRoutes, TheServersBodyAndConnectionLimitsComeFromTheConfiguration) {
    auto const defaults = TessalWebserver::ServiceConfiguration::read({}).serverLimits();
    EXPECT_EQ(defaults.maxConnections, 512u);
    EXPECT_EQ(defaults.maxConnectionsPerAddress, 64u);
    EXPECT_EQ(TessalWebserver::ServiceConfiguration::read({{"maxConnectionsPerAddress", 8}})
                  .serverLimits()
                  .maxConnectionsPerAddress,
              8u);
    EXPECT_EQ(defaults.bodyLimit, 512u * 1024);
    EXPECT_EQ(defaults.bodyBudget, 24u * 1024 * 1024);
    EXPECT_EQ(defaults.bodyIdleTimeout, std::chrono::seconds(5));

    startServer({{"maxBodySize", 64}});
    EXPECT_EQ(post("/OpenSession", "{}" + std::string(100, ' ')).status, 413);
    EXPECT_EQ(post("/OpenSession", "{}").status, 200);
}

TEST_F(OperatorRoutes, SessionAndTagRoutes) {
    startServer();
    auto const opened = post("/OpenSession", "");
    ASSERT_EQ(opened.status, 200);
    EXPECT_EQ(opened.header("Content-Type"), "application/json; charset=utf-8");
    auto const information = nlohmann::json::parse(opened.json().at("d").get<std::string>());
    EXPECT_EQ(information.at("hasWebSocket"), true);
    EXPECT_EQ(information.at("serverWebSocketPort"), port) << "the bound port, also when 0 was configured";
    EXPECT_TRUE(std::regex_match(information.at("configId").get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    auto const session = information.at("sessionId").get<std::uint64_t>();
    EXPECT_GT(session, 0u);
    EXPECT_LT(session, 1ull << 53) << "a number browsers read exactly";

    // Without a session every route but "/OpenSession" refuses.
    for (auto const* path : {"/WriteTag", "/RegisterTags", "/CloseSession"}) {
        auto const refused = post(path, R"({"tagId":"2_1_0","value":1,"tagIds":[]})");
        EXPECT_EQ(refused.status, 400) << path;
        EXPECT_EQ(refused.body, "Illegal Session!");
        EXPECT_EQ(refused.header("Content-Length"), "16");
    }

    // Where the session id may stand.
    auto const s = std::to_string(session);
    struct Case {
        std::vector<std::string> curl;
        std::string query;
        int status;
    };
    for (auto const& [curl, query, status] : std::vector<Case>{
             {{"-H", "SessionID: " + s}, "", 200},
             // The whole number names the session, not its lower bits.
             {{"-H", "sessionid: " + std::to_string(session + 4294967296ull)}, "", 400},
             {{"-H", "sessionid: " + std::to_string(session & 0xFFFFFFFFull)}, "", 400},
             {{"-H", "sessionid: 0"}, "?sessionId=" + s, 400},
             {{"-H", "sessionid: abc"}, "?sessionId=" + s, 200},
             {{}, "?a=1&sessionId=" + s + "&b=2", 200},
             {{}, "?sessionId=&sessionId=" + s, 200},
             {{}, "?SessionID=" + s, 400},
             // One spelling: the digits as the server wrote them.
             {{"-H", "sessionid: +" + s}, "", 400},
             {{"-H", "sessionid: 0" + s}, "", 400},
             {{"-H", "sessionid: " + s + ".0"}, "", 400},
             {{"-H", "sessionid: " + s + "e0"}, "", 400},
             {{"-H", "sessionid: -" + std::to_string(0 - session)}, "", 400},
             {{}, "?sessionId=0" + s, 400},
             {{}, "?sessionId=" + s + "x", 400},
         }) {
        auto const reply = request("POST", url("/RegisterTags" + query), R"({"tagIds":[]})", curl);
        EXPECT_EQ(reply.status, status) << query << " " << (curl.empty() ? "" : curl[1]);
    }

    // A write of element 1 of 2_2, answered at once with what was asked.
    auto const written = post("/WriteTag", R"({"tagId":"2_2_1","value":5})", session);
    ASSERT_EQ(written.status, 200);
    auto const d = written.json().at("d");
    EXPECT_EQ(written.body.find(R"({"d":{"E":1,"T":"/Date()"), 0u) << written.body;
    EXPECT_EQ(d.at("U"), "2_2_1");
    EXPECT_EQ(d.at("V").dump(), "5") << "the value as the request gave it";
    auto const tags = broker->getTagCacheService()->readAll(std::nullopt);
    auto const zones = std::find_if(tags.begin(), tags.end(), [](Tag const& tag) { return tag.id == "2_2"; });
    ASSERT_NE(zones, tags.end());
    EXPECT_EQ(zones->values.at(1).value, TagValue{5.0});

    for (auto const* body : {R"({"tagId":"abc","value":1})", R"({"tagId":"2_2_x","value":1})",
                             R"({"tagId":7,"value":1})", R"({"tagId":"2_2_1"})", "not json"}) {
        // Why, for the client's developer, as text.
        auto const refused = post("/WriteTag", body, session);
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_THAT(refused.body, ::testing::StartsWith("request not understood: ")) << body;
        EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8") << body;
    }

    auto const none = post("/RegisterTags", R"({"tagIds":[]})", session);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, R"({"d":null})");
    EXPECT_EQ(post("/RegisterTags", R"({"other":[]})", session).status, 400);
    EXPECT_EQ(post("/WriteTag", "x", session).status, 400);

    auto const closed = post("/CloseSession", "", session);
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(closed.body, "");
    EXPECT_EQ(post("/RegisterTags", R"({"tagIds":[]})", session).body, "Illegal Session!");
}

// A write takes its tag's kind where the meaning is plain ("7.5" to a
// number), as the tag cache and the drivers convert it; a value the tag
// cannot take, a tag that does not exist and an element outside its tag are
// refused at once instead of answered as written.
TEST_F(OperatorRoutes, AWriteTakesItsTagsKindOrIsRefused) {
    startServer();
    // The definitions as the store publishes them to the running server.
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated({
        OstrelIot::Testing::tagDefinition("2_1", "Level", TagType::Numeric, 0, 1.5),
        OstrelIot::Testing::tagDefinition("3_4", "Machine", TagType::String, 0, "Filler"),
        OstrelIot::Testing::tagDefinition("3_5", "DefaultNumericVariable", TagType::Numeric, 0, 0.0),
    });
    drainWebLoop();
    auto const session = openSession();
    auto const valueOf = [&](std::string const& id) {
        for (auto const& tag : broker->getTagCacheService()->readAll(std::nullopt)) {
            if (tag.id == id) return tag.values.at(0).value;
        }
        return TagValue{};
    };
    struct Case {
        std::string tagId;
        std::string value;  // JSON
        int status;
        std::optional<TagValue> stored;
    };
    for (auto const& c : std::vector<Case>{
             {"2_1_0", R"("7.5")", 200, TagValue(7.5)},
             {"2_1_0", "8", 200, TagValue(8.0)},
             {"3_4_0", "5", 200, TagValue("5")},
             {"2_1_0", R"("fast")", 400, std::nullopt},
             {"2_1_0", R"("7,5")", 400, std::nullopt},
             {"2_1_0", "true", 400, std::nullopt},
             {"2_1_0", "null", 400, std::nullopt},
             // What the tag cache would drop is not answered as written.
             {"9_9_0", "1", 400, std::nullopt},
             {"2_1_1", "1", 400, std::nullopt},
             {"3_4_7", R"("x")", 400, std::nullopt},
             // A default variable keeps its value and its usual answer.
             {"3_5_0", "1", 200, std::nullopt},
         }) {
        auto const before = valueOf(c.tagId.substr(0, 3));
        auto const reply = post("/WriteTag", R"({"tagId":")" + c.tagId + R"(","value":)" + c.value + "}", session);
        EXPECT_EQ(reply.status, c.status) << c.tagId << " " << c.value;
        // A refusal says why, as its owner's line says it, naming the tag
        // by its name (by the id asked for when no tag has it).
        if (c.status == 400) {
            static std::map<std::string, std::string> const names{
                {"2_1", "Level"}, {"3_4", "Machine"}, {"9_9", "9_9"}};
            EXPECT_TRUE(reply.body.starts_with("tag not written: tag \"" + names.at(c.tagId.substr(0, 3)) + "\""))
                << c.value << ": " << reply.body;
        }
        if (c.stored) {
            EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return valueOf(c.tagId.substr(0, 3)) == *c.stored; }))
                << c.tagId << " " << c.value;
        } else {
            drainWebLoop();
            EXPECT_EQ(valueOf(c.tagId.substr(0, 3)), before) << c.value;
        }
    }
}

// A screen's write of a text the tag cache's queue could never take (it
// counts the request and its id beside the text) is refused with the bound
// named and changes nothing, where it used to be answered as written and
// dropped; a text just within the bound is stored.
TEST_F(OperatorRoutes, AWriteTheTagCacheCouldNeverQueueIsRefusedWithItsBound) {
    // Bodies past the bound, and no echo of a text of 16 MiB.
    startServer({{"maxBodySize", 20 * 1024 * 1024}, {"immediateWriteTagResponse", false}});
    auto const session = openSession();
    auto const perWrite =
        WriteOrderBounds::bytesOf(WriteTagRequest{"3_4", TagValue(std::string()), 0, session, TagWriter::Client});
    auto const fits = WriteOrderBounds::MAX_QUEUED_BYTES - perWrite;
    auto const machine = [&] {
        for (auto const& tag : broker->getTagCacheService()->read(std::nullopt, {"3_4"})) return tag.values.at(0);
        return TagFieldValue{};
    };
    struct Case {
        std::string what;
        char letter;
        std::size_t bytes;
        int status;
    };
    for (auto const& c : std::vector<Case>{
             {"one byte past the bound", 'p', fits + 1, 400},
             {"a text just within the bound", 'w', fits, 200},
         }) {
        auto const before = machine();
        auto const reply =
            post("/WriteTag", R"({"tagId":"3_4_0","value":")" + std::string(c.bytes, c.letter) + "\"}", session);
        ASSERT_EQ(reply.status, c.status) << c.what;
        if (c.status == 400) {
            EXPECT_THAT(reply.body, HasSubstr(std::to_string(WriteOrderBounds::MAX_QUEUED_BYTES))) << c.what;
            EXPECT_TRUE(machine() == before) << c.what << ": the tag changed";
            continue;
        }
        EXPECT_TRUE(machine().value == TagValue(std::string(c.bytes, c.letter))) << c.what;
    }
}

// The sessions' copies of local tags have a budget of their own
// (LocalTagCopies::BUDGET). A screen's write past it, and a language whose
// tag it would pass, are answered as refused and change nothing; they used
// to be answered as done and then refused by the tag cache. Once another
// session's copies are gone the same writes are stored. The budget is
// filled by a session of the system's down to less room than one more
// element of the smallest text takes; the language tag's first copy costs
// more than that (its name is longer).
TEST_F(OperatorRoutes, AWritePastTheSessionsCopiesIsRefusedAndOneWithinIsStored) {
    startServer({{"maxBodySize", 1024 * 1024}});
    auto notes = OstrelIot::Testing::tagDefinition("3_6", "N", TagType::String, 2048, std::string(), true);
    notes.stringValue = TagDefinitionStringValues{0, DefinitionBounds::MAX_TEXT_LENGTH};
    auto language =
        OstrelIot::Testing::tagDefinition("3_7", "__CurrentLanguage", TagType::String, 0, std::string(), true);
    language.stringValue = TagDefinitionStringValues{0, 64};
    auto list = definitions;
    list.push_back(notes);
    list.push_back(language);
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(list);
    drainWebLoop();
    auto const cache = broker->getTagCacheService();
    // A reading comes after the list is in force and after the writes
    // queued before it.
    cache->readAll(std::nullopt);
    constexpr std::uint64_t filler = 4'000'000'000;
    std::uint64_t element = 1;
    for (std::size_t bytes : {std::size_t{60'000}, std::size_t{4'000}, std::size_t{250}, std::size_t{0}}) {
        for (;;) {
            ASSERT_LT(element, 2048u) << "the copies took every element without a refusal";
            std::vector<WriteTagRequest> order{
                {"3_6", TagValue(std::string(bytes, 'f')), element, filler, TagWriter::System}};
            if (!broker->getTagService()->writeTags(order)) break;
            ++element;
            cache->readAll(std::nullopt);
        }
    }

    auto const session = openSession();
    auto const valueOf = [&](std::string const& id) {
        auto const tags = cache->readElements(static_cast<std::uint32_t>(session), {{id, 0, 1}});
        return tags.empty() ? TagValue{} : tags.front().values.at(0).value;
    };
    std::string const text(60'000, 'w');
    struct Case {
        std::string what;
        std::string route;
        std::string body;
        std::string tag;
        TagValue written;
        int status;
    };
    std::vector<Case> const cases{
        {"a text", "/WriteTag", R"({"tagId":"3_6_0","value":")" + text + "\"}", "3_6", TagValue(text), 503},
        {"a language", "/SetLanguage", R"({"id":"fr"})", "3_7", TagValue("fr"), 503},
    };
    for (auto const& c : cases) {
        auto const before = valueOf(c.tag);
        auto const reply = post(c.route, c.body, session);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_THAT(reply.body, HasSubstr("copies of local tags")) << c.what;
        EXPECT_EQ(valueOf(c.tag), before) << c.what << ": the refused write was stored";
    }
    // The filler's copies go with its session.
    broker->getSessionClosedHandler()->onSessionClosed(static_cast<std::uint32_t>(filler));
    cache->readAll(std::nullopt);
    for (auto const& c : cases) {
        auto const reply = post(c.route, c.body, session);
        EXPECT_EQ(reply.status, 200) << c.what << " within the room: " << reply.body;
        EXPECT_EQ(valueOf(c.tag), c.written) << c.what << " was not stored";
    }
}

// Holds the thread that publishes the next batch once armed (the tag
// cache's), until let go: the writes that come meanwhile wait in the
// cache's queue.
class CacheHolder : public ServiceBase, public ITagUpdatedHandler {
public:
    void start(ConfigurationMap const&) override {}
    void stop() override {}
    bool started() const override { return true; }
    std::string serviceName() const override { return "cache-holder"; }
    std::string moduleName() const override { return "Test"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override { return {}; }

    void tagsUpdated(TagUpdateBatch const&) override {
        std::unique_lock lock(mutex);
        if (!armed) return;
        armed = false;
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void arm() {
        std::lock_guard lock(mutex);
        armed = true;
    }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; });
    }
    void letGo() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool held = false;
    bool open = false;
};

class OperatorWritesHeld : public OperatorServerTest {
protected:
    OperatorWritesHeld() { alsoLoaded.push_back(holder); }
    void TearDown() override {
        holder->letGo();
        OperatorServerTest::TearDown();
    }
    std::shared_ptr<CacheHolder> holder = std::make_shared<CacheHolder>();
};

// While the tag cache is held up, a screen that keeps writing fills its
// share of the cache's queue: the write the queue refuses is answered 503,
// not as written, and once the cache goes on the screen's writes are taken
// again.
TEST_F(OperatorWritesHeld, AWriteThatAFullQueueRefusesIsAnsweredAsNotWritten) {
    startServer({{"maxBodySize", 2 * 1024 * 1024}, {"immediateWriteTagResponse", false}});
    auto const session = openSession();
    holder->arm();
    ASSERT_EQ(post("/WriteTag", R"({"tagId":"2_1_0","value":3})", session).status, 200);
    ASSERT_TRUE(holder->waitUntilHeld());
    // Texts of 1 MiB: the screen's share is a quarter of the queue.
    auto const text = R"({"tagId":"3_4_0","value":")" + std::string(std::size_t{1} << 20, 't') + "\"}";
    std::optional<OstrelIot::Testing::HttpAnswer> refused;
    for (std::size_t sent = 0; !refused && sent < 2 * (WriteOrderBounds::MAX_QUEUED_BYTES_PER_WRITER >> 20); ++sent) {
        auto reply = post("/WriteTag", text, session);
        if (reply.status != 200) refused = std::move(reply);
    }
    ASSERT_TRUE(refused) << "every write was answered as written";
    EXPECT_EQ(refused->status, 503);
    EXPECT_THAT(refused->body, HasSubstr("queue of writes is full"));
    holder->letGo();
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] { return post("/WriteTag", R"({"tagId":"2_1_0","value":4})", session).status == 200; }));
}

// The process's budget of answers small enough for a test to fill one
// client's share of it.
class OperatorSmallAnswerBudget : public OperatorServerTest {
protected:
    static constexpr std::size_t ANSWER_BYTES = 4 * 1024 * 1024;
    static constexpr std::size_t ANSWER_BYTES_PER_GROUP = 1024 * 1024;
    OperatorSmallAnswerBudget() {
        clientBudgets = std::make_shared<ClientBudgets>(ClientBudgets::BODY_BYTES, ClientBudgets::BODY_BYTES_PER_GROUP,
                                                        ANSWER_BYTES, ANSWER_BYTES_PER_GROUP);
        broker = brokerWriting(std::make_unique<SystemService::Testing::FakeConfigurationLoader>(journal),
                               std::make_unique<SystemService::Testing::FakeServiceConfigurator>(journal));
    }
};

// A write is answered after it is made, and its answer echoes its value: a
// long text's echo for a client whose share of the answers was full (of the
// changes waiting for its other screens, say) was refused after the write,
// a 503 for a value the screens then showed. The echo's room is taken
// first: a write answered 503 was not made, one answered 200 was, and a
// short write of the same client still fits.
TEST_F(OperatorSmallAnswerBudget, AWriteWhoseEchoFindsNoRoomIsRefusedBeforeItIsMade) {
    startServer({{"maxBodySize", 1024 * 1024}});
    auto const cache = broker->getTagCacheService();
    auto const valueOf = [&] {
        auto const tags = cache->readElements(std::nullopt, {{"3_4", 0, 1}});
        return tags.empty() ? TagValue{} : tags.front().values.at(0).value;
    };
    constexpr char const* from = "127.0.0.2";
    auto const session = openSession("{}", from);
    // Six bytes a character in the echo: 360 KB.
    auto const text = "long" + std::string(60'000, '\x01');
    auto const longWrite = nlohmann::json{{"tagId", "3_4_0"}, {"value", text}}.dump();
    // What the client's other holders keep: all of its share but 200 KB.
    auto filled = clientBudgets->answers.take(from, ANSWER_BYTES_PER_GROUP - 200 * 1024);
    ASSERT_TRUE(filled);
    auto const refused = post("/WriteTag", longWrite, session, from);
    EXPECT_EQ(refused.status, 503);
    EXPECT_THAT(refused.body, HasSubstr("tag not written")) << refused.body;
    EXPECT_EQ(valueOf(), TagValue("Filler")) << "the write answered 503 was made";
    auto const shortWrite = post("/WriteTag", R"({"tagId":"3_4_0","value":"short"})", session, from);
    EXPECT_EQ(shortWrite.status, 200) << shortWrite.body;
    EXPECT_EQ(valueOf(), TagValue("short"));
    filled.reset();
    auto const taken = post("/WriteTag", longWrite, session, from);
    EXPECT_EQ(taken.status, 200);
    EXPECT_THAT(taken.body, HasSubstr("\\u0001\\u0001"));
    EXPECT_EQ(valueOf(), TagValue(text));
}

TEST_F(OperatorRoutes, WriteWithoutImmediateResponseAndUnroutedRequests) {
    startServer({{"immediateWriteTagResponse", false}});
    auto const session = openSession();
    EXPECT_EQ(post("/WriteTag", R"({"tagId":"2_1_0","value":4})", session).body, R"({"d":null})");
    for (auto const& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/writetag"}, {"POST", "/WriteTag/"}, {"PUT", "/WriteTag"}, {"DELETE", "/x"}}) {
        auto const reply = request(method, url(path), "{}", {"-H", "sessionid: " + std::to_string(session)});
        EXPECT_EQ(reply.status, 404) << method << " " << path;
        EXPECT_EQ(reply.body, "there is no such route") << method << " " << path;
    }
}

TEST_F(OperatorRoutes, OldSessionEndsOnlyForTheSameBrowserAddress) {
    startServer();
    auto const first = openSession();
    // Another machine (a second loopback address) naming the session.
    auto const other = request("POST", url("/OpenSession"), R"({"oldSessionId":")" + std::to_string(first) + R"("})",
                               {"--interface", "127.0.0.2"});
    ASSERT_EQ(other.status, 200);
    EXPECT_EQ(post("/RegisterTags", R"({"tagIds":[]})", first).status, 200) << "still open";
    // A number instead of a text names nothing.
    openSession(R"({"oldSessionId":)" + std::to_string(first) + "}");
    EXPECT_EQ(post("/RegisterTags", R"({"tagIds":[]})", first).status, 200);

    auto const second = openSession(R"({"oldSessionId":")" + std::to_string(first) + R"("})");
    EXPECT_NE(second, first);
    EXPECT_EQ(post("/RegisterTags", R"({"tagIds":[]})", first).status, 400) << "ended by its own browser";

    auto const listed = webService().getCurrentSessionInformation();
    std::set<std::string> addresses;
    for (auto const& entry : listed) addresses.insert(entry.ip);
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.1", "127.0.0.2"})) << "dotted decimal for IPv4 peers";

    webService().removeSession(TessalWebserver::SessionIds::idOfKey(second));
    drainWebLoop();
    EXPECT_EQ(post("/RegisterTags", R"({"tagIds":[]})", second).status, 400);
}

TEST_F(OperatorRoutes, VisualisationFilesStayInsideTheirFolder) {
    using OstrelIot::Testing::writeTextFile;
    writeTextFile(visualisation() / "index.htm", "<p>main</p>");
    writeTextFile(visualisation() / "sub" / "index.htm", "<p>sub</p>");
    writeTextFile(visualisation() / "app.js", "var a;");
    writeTextFile(visualisation() / "style.css", "p {}");
    writeTextFile(visualisation() / "logo.png", "PNG");
    writeTextFile(visualisation() / "favicon.ico", "ICO");
    writeTextFile(visualisation() / "photo.JPG", "JPG");
    writeTextFile(visualisation() / "data.json", "{}");
    writeTextFile(visualisation() / "a b.htm", "blank");
    writeTextFile(project() / "secret.txt", "secret");
    // Neither a folder without "index.htm" nor a file that cannot be read is
    // an empty page; a FIFO without writer must not hold the loop either.
    std::filesystem::create_directory(visualisation() / "bare");
    ASSERT_EQ(::mkfifo((visualisation() / "feed.js").c_str(), 0644), 0);
    OstrelIot::Testing::TempDirectory outside;
    writeTextFile(outside / "elsewhere.htm", "elsewhere");
    std::filesystem::create_directory_symlink(outside.path(), visualisation() / "out");
    std::filesystem::create_symlink(visualisation() / "app.js", visualisation() / "link.js");
    startServer();

    struct Case {
        std::string path;
        int status;
        std::string body;
        std::optional<std::string> contentType;
    };
    for (auto const& [path, status, body, contentType] : std::vector<Case>{
             {"/", 200, "<p>main</p>", "text/html"},
             {"/?sessionId=1", 200, "<p>main</p>", "text/html"},
             {"/sub", 200, "<p>sub</p>", "text/html"},
             {"/sub/", 200, "<p>sub</p>", "text/html"},
             {"/app.js", 200, "var a;", "application/javascript"},
             {"/link.js", 200, "var a;", "application/javascript"},
             {"/style.css", 200, "p {}", "text/css"},
             {"/logo.png", 200, "PNG", "image/png"},
             {"/favicon.ico", 200, "ICO", "image/x-icon"},
             {"/photo.JPG", 200, "JPG", std::nullopt},
             {"/data.json", 200, "{}", std::nullopt},
             {"/a%20b.htm", 200, "blank", "text/html"},
             {"/a+b.htm", 200, "blank", "text/html"},
             {"/missing.htm", 404, "", std::nullopt},
             {"/bare", 404, "", std::nullopt},
             {"/feed.js", 404, "", std::nullopt},
             {"/../secret.txt", 404, "", std::nullopt},
             {"/%2e%2e/secret.txt", 404, "", std::nullopt},
             {"/sub/%2E%2E/%2e%2e/secret.txt", 404, "", std::nullopt},
             {"/out/elsewhere.htm", 404, "", std::nullopt},
             {"/out", 404, "", std::nullopt},
             {"/app.js%00.png", 404, "", std::nullopt},
         }) {
        auto const reply = request("GET", url(path));
        EXPECT_EQ(reply.status, status) << path;
        EXPECT_EQ(reply.body, body) << path;
        EXPECT_EQ(reply.header("Content-Type"), contentType) << path;
    }
    EXPECT_EQ(request("POST", url("/app.js"), "").status, 404);
}

// A transport that cannot start is left out with its line; the service
// fails its start only when no transport serves.
TEST_F(OperatorRoutes, ATransportThatCannotStartIsLeftOutAndTheOtherServes) {
    startServer();
    auto const taken = port;
    auto second = TessalWebserver::Service::create();
    second->setBroker(broker);
    second->start({{"httpPort", taken}});
    EXPECT_FALSE(second->started());
    EXPECT_TRUE(
        log.contains("tessal-webserver: Couldn't start http server on port " + std::to_string(taken) + ". Error: "))
        << log.dump();

    second->start({{"httpPort", 0}, {"httpsEnabled", true}});
    EXPECT_TRUE(second->started()) << "no certificate: HTTP serves alone";
    EXPECT_TRUE(log.contains("tessal-webserver: Couldn't start https server on port 17700. Error: ")) << log.dump();
    auto const httpPort = static_cast<TessalWebserver::Service&>(*second).getHttpPort();
    EXPECT_NE(httpPort, 0) << "the HTTP server serves";
    EXPECT_TRUE(log.contains("tessal-webserver: Started http server on port " + std::to_string(httpPort)));
    second->stop();

    second->start({{"httpEnabled", false}});
    EXPECT_FALSE(second->started());
    EXPECT_EQ(second->currentConfig().at("httpEnabled"), TagValue{false});
    EXPECT_EQ(second->defaultConfig().at("httpPort"), TagValue{16700});
}

}  // namespace
