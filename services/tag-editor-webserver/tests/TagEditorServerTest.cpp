// The tag editor web server with the real tag cache, tag definition store
// and data logger on the real broker, driven by curl and the npm ws client
// over loopback.
#include "EditorServerFixture.hpp"

#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/LoggerDefinitionConverter.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/WriteOrderBounds.hpp"
#include "ostrel/data-logger/Service.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/tag-definition-store/Service.hpp"
#include "ostrel/tag-editor-webserver/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TagDefinitions.hpp"
#include "ostrel/standins/StandinService.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <sys/stat.h>
#include "ostrel/testing/TestCertificate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <limits>
#include <set>
#include <tuple>

namespace OstrelIot::TagEditorWebserver::Testing {
namespace {

using nlohmann::json;
using OstrelIot::Testing::eventually;

TEST_F(TagEditorTest, CreatesChangesAndRemovesTagDefinitionsAndReportsEachChangeOnTheFeed) {
    EXPECT_EQ(send("GET", "/api/tagDefinitions").body, "[]");
    auto const first = send("POST", "/api/tagDefinition", numericDefinition("Level", "mine").dump());
    ASSERT_EQ(first.status, 200);
    auto const firstId = first.json().at("id").get<std::string>();
    EXPECT_THAT(firstId, testing::MatchesRegex(UUID_PATTERN));

    // The feed opened now first lists what is stored, then follows changes.
    FeedClient feed(feedUrl("/api/tagDefinitions/updates?currentValues=true"));
    ASSERT_TRUE(feed.opened());
    auto const initial = feed.messageJson();
    EXPECT_EQ(initial.at("type"), "new");
    EXPECT_EQ(initial.at("object").at("id"), firstId);
    FeedClient changesOnly(feedUrl("/api/tagDefinitions/update"));
    ASSERT_TRUE(changesOnly.opened());

    auto const many =
        send("POST", "/api/tagDefinition/", json::array({numericDefinition("A"), numericDefinition("B")}).dump());
    ASSERT_EQ(many.status, 200);
    ASSERT_EQ(many.json().size(), 2u);
    for (auto* client : {&feed, &changesOnly}) {
        EXPECT_EQ(client->messageJson().at("object").at("name"), "A");
        EXPECT_EQ(client->messageJson().at("object").at("name"), "B");
    }

    // The body's id names the definition to change, not the path.
    auto changed = numericDefinition("Renamed", firstId);
    EXPECT_EQ(send("PUT", "/api/tagDefinition/abc", changed.dump()).status, 200);
    auto const update = feed.messageJson();
    EXPECT_EQ(update.at("type"), "update");
    EXPECT_EQ(update.at("object").at("name"), "Renamed");

    EXPECT_EQ(send("DELETE", "/api/tagDefinition/" + firstId).status, 200);
    EXPECT_EQ(feed.message(), json({{"id", firstId}, {"type", "delete"}}).dump());
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(send("GET", "/api/tagDefinitions/").json().size(), 2u);
}

// In the first seconds of a start the store holds changes back until the
// project's definitions arrive; the editor answers such a change later and
// serves other requests meanwhile.
TEST_F(TagEditorTest, AChangeBeforeTheProjectsDefinitionsIsAnsweredLaterWithoutHoldingTheEditor) {
    store->stop();
    store->start({});
    auto const& heldBy = static_cast<TagDefinitionStore::Service&>(*store);
    auto created = std::async(std::launch::async,
                              [&] { return send("POST", "/api/tagDefinition", numericDefinition("Early").dump()); });
    auto changed = std::async(std::launch::async, [&] {
        return send("PUT", "/api/tagDefinition/2_1", numericDefinition("Flow changed", "2_1").dump());
    });
    ASSERT_TRUE(eventually([&] { return heldBy.changesHeldBack() == 2; }, std::chrono::seconds(30)));

    auto const listed = send("GET", "/api/tagDefinitions");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, "[]");
    EXPECT_EQ(created.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "answered before the store took the change";

    auto project = numericDefinition("Flow", "2_1");
    broker->getTagDefinitionService()->setTagDefinitions({TagDefinitionConverter::fromJson(project)});
    auto const early = created.get();
    ASSERT_EQ(early.status, 200);
    EXPECT_EQ(early.json().at("name"), "Early");
    EXPECT_EQ(changed.get().status, 200);
    std::set<std::string> names;
    for (auto const& definition : stored()) names.insert(definition.name);
    EXPECT_EQ(names, (std::set<std::string>{"Early", "Flow changed"}));
}

// A subscriber of single definition changes that holds the store's thread
// at one of them until the creating client has written its tag, for a few
// seconds at most: a store that answered before the steps were over would
// have its client write meanwhile.
class HoldingDetailSubscriber : public Standins::StandinService, public ITagDefinitionUpdatedDetailHandler {
public:
    HoldingDetailSubscriber() : StandinService("detail-holder", "detail-holder", "Test") {}
    void tagDefinitionUpdatedDetail(TagDefinitionUpdateType, TagDefinition const&) override {
        if (++details == holdAt) answered.wait_for(std::chrono::seconds(3));
    }
    std::size_t holdAt = 0;
    std::atomic<std::size_t> details{0};
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
};

class TagEditorStepsTest : public TagEditorTest {
protected:
    std::vector<std::shared_ptr<IService>> extraServices() override { return {holder}; }
    std::shared_ptr<HoldingDetailSubscriber> holder = std::make_shared<HoldingDetailSubscriber>();
};

// The store announces a list of many created at once in steps; the answer
// waits for the last one: a client that writes a tag it has just created is
// not told that the tag is unknown, however long the steps take.
TEST_F(TagEditorStepsTest, AClientWritesATagItHasJustCreatedEvenWhenTheStoreAnnouncesItInSteps) {
    // Four of the store's steps, held in the second.
    constexpr std::size_t count = 1024;
    // Once the editor knows the definitions, it refuses a write to an unknown tag.
    ASSERT_EQ(send("POST", "/api/tagDefinition", numericDefinition("First").dump()).status, 200);
    ASSERT_TRUE(
        eventually([&] { return send("PUT", "/api/tags/unknown", R"({"values":[{"value":1}]})").status == 400; }));
    holder->holdAt = 1 + 300;
    auto many = json::array();
    for (std::size_t i = 0; i < count; ++i) many.push_back(numericDefinition("Many " + std::to_string(i)));
    auto const created = send("POST", "/api/tagDefinition", many.dump());
    ASSERT_EQ(created.status, 200);
    EXPECT_EQ(holder->details, 1 + count);
    auto const last = created.json().back().at("id").get<std::string>();
    EXPECT_EQ(send("PUT", "/api/tags/" + last, R"({"id":"X","values":[{"value":5}]})").status, 200);
    holder->answer.set_value();
}

// Every answer names its type: a list or a definition is JSON, a refusal
// says why in a line of text (the answer a client shows its user), whichever
// route and whichever of its steps refused it.
TEST_F(TagEditorTest, RefusesTagDefinitionBodiesItCannotTakeAndCreatesNothing) {
    auto withoutName = numericDefinition("x");
    withoutName.erase("name");
    struct Case {
        std::string method, path, body;
        int status;
        std::string answer;  // a refusal's whole text
    } const cases[] = {
        {"POST", "/api/tagDefinition", "[]", 200, "[]"},
        {"GET", "/api/tagDefinitions", "", 200, "[]"},
        {"GET", "/api/loggerDefinitions", "", 200, "null"},
        {"GET", "/api/drivers", "", 200, "[]"},
        {"POST", "/api/tagDefinition", "null", 400, "body not read: cannot use at() with null"},
        {"POST", "/api/tagDefinition", "5", 400, "body not read: cannot use at() with number"},
        {"POST", "/api/tagDefinition", "{not json", 400,
         "body not read: parse error at line 1, column 3: syntax error while parsing object key - invalid literal; "
         "last read: '{no'; expected string literal"},
        {"POST", "/api/tagDefinition", json::array({numericDefinition("ok"), withoutName}).dump(), 400,
         "body not read: key 'name' not found"},
        {"PUT", "/api/tagDefinition/x", "null", 400, "body not read: cannot use at() with null"},
        {"PUT", "/api/tagDefinition/unknown", numericDefinition("x", "unknown").dump(), 404,
         "not changed: no definition has that id"},
        {"DELETE", "/api/tagDefinition/unknown", "", 404, "not changed: no definition has that id"},
        {"PUT", "/api/loggerDefinitions/unknown", loggerDefinition("unknown", "T1_0").dump(), 404,
         "not changed: no definition has that id"},
        {"PUT", "/api/tags/unknown", R"({"id":"unknown","values":[{"value":1}]})", 400,
         "tag not written: tag \"unknown\": unknown tag"},
        {"GET", "/api/drivers/none", "", 404, "there is no such driver"},
        {"PUT", "/api/drivers/none", "{}", 404, "there is no such driver"},
        {"GET", "/api/drivers/none/trustedServerCertificates", "", 404, "there is no such driver"},
        {"POST", "/api/drivers/none/trustedServerCertificates", "{}", 400, "body not read: key 'name' not found"},
        {"DELETE", "/api/drivers/none/trustedServerCertificates/a.pem", "", 404, "there is no such driver"},
        {"GET", "/api/drivers/none/browse", "", 404, "there is no such driver"},
        {"GET", "/api/nothing", "", 404, "there is no such route"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        auto const reply = c.body.empty() ? send(c.method, c.path) : send(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        EXPECT_TRUE(reply.hasHeader(c.status == 200 ? "Content-Type: application/json; charset=utf-8"
                                                    : "Content-Type: text/plain; charset=utf-8"))
            << reply.head;
    }
    // The web layer's own answer to a path no route serves stays empty.
    for (auto const& [method, path] : {std::pair{"PUT", "/api/tagDefinition"}, {"DELETE", "/api/tagDefinition/"}}) {
        auto const reply = send(method, path, method == std::string("PUT") ? numericDefinition("x", "x").dump() : "");
        EXPECT_EQ(reply.status, 404) << method << " " << path;
    }
    EXPECT_TRUE(stored().empty());
}

// Every text of a definition is bounded in bytes (the process holds each
// several times): past its bound a create or a change is refused with 400
// whose answer names the field and its bound, and nothing is stored. A text
// at its bound is taken.
TEST_F(TagEditorTest, RefusesADefinitionWhoseTextPassesItsBoundAndNamesTheField) {
    auto const text = [](std::size_t bytes) { return std::string(bytes, 'x'); };
    auto const existing = send("POST", "/api/tagDefinition", numericDefinition("Existing").dump());
    ASSERT_EQ(existing.status, 200);
    auto const known = existing.json().at("id").get<std::string>();
    auto const parameters = [&](std::size_t count, std::size_t nameBytes, std::size_t valueBytes) {
        json map = json::object();
        for (std::size_t i = 0; i < count; ++i) map[std::to_string(i) + text(nameBytes)] = text(valueBytes);
        return map;
    };
    struct Case {
        char const* key;
        json value;
        std::string answer;
    } const cases[] = {
        {"name", text(1025), R"("name" takes 1025 bytes, at most 1024)"},
        {"id", text(257), R"("id" takes 257 bytes, at most 256)"},
        // Read with "driver-" in front.
        {"driver", text(250), R"("driver" takes 257 bytes, at most 256)"},
        {"additionalDriverValue", text(4097), R"("additionalDriverValue" takes 4097 bytes, at most 4096)"},
        {"driverParameters", parameters(33, 0, 1), R"("driverParameters" holds 33 parameters, at most 32)"},
        {"driverParameters", parameters(1, 256, 1), R"(a name in "driverParameters" takes 257 bytes, at most 256)"},
        {"driverParameters", parameters(1, 0, 4097), R"(a value in "driverParameters" takes 4097 bytes, at most 4096)"},
    };
    for (auto const& c : cases) {
        auto definition = numericDefinition("Level", known);
        definition[c.key] = c.value;
        for (auto const& [method, path, body] :
             {std::tuple{"POST", "/api/tagDefinition", definition},
              std::tuple{"POST", "/api/tagDefinition", json::array({numericDefinition("ok"), definition})},
              std::tuple{"PUT", "/api/tagDefinition/known", definition}}) {
            auto const reply = send(method, path, body.dump());
            EXPECT_EQ(reply.status, 400) << c.key << " " << method << " " << c.answer;
            EXPECT_EQ(reply.body, c.answer) << c.key << " " << method;
        }
    }
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored().at(0).name, "Existing");

    auto atBounds = numericDefinition(text(1024));
    atBounds["driverParameters"] = parameters(32, 250, 4096);
    atBounds["additionalDriverValue"] = text(4096);
    auto const created = send("POST", "/api/tagDefinition", atBounds.dump());
    EXPECT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(stored().size(), 2u);
}

// A number a definition's member cannot hold is refused with 400 naming the
// member, the value and the range, and nothing is stored: cut to the
// member's bits it was stored as another number (4294967297 as 1).
TEST_F(TagEditorTest, RefusesADefinitionNumberItsMemberCannotHold) {
    auto const parsed = [](char const* text) { return json::parse(text); };
    auto const existing = send("POST", "/api/tagDefinition", numericDefinition("Existing").dump());
    ASSERT_EQ(existing.status, 200);
    auto const known = existing.json().at("id").get<std::string>();
    struct Case {
        char const* key;
        json value;
        std::string answer;
    } const cases[] = {
        {"arraySize", parsed("4294967296"), R"("arraySize" 4294967296 is outside 0 to 4294967295)"},
        {"arraySize", parsed("4294967297"), R"("arraySize" 4294967297 is outside 0 to 4294967295)"},
        {"arraySize", parsed("2.9"), R"("arraySize" 2.9 is not a whole number)"},
        {"arraySize", parsed("-1"), R"("arraySize" -1 is outside 0 to 4294967295)"},
        {"arraySize", parsed("1e300"), R"("arraySize" 1e+300 is outside 0 to 4294967295)"},
        {"arraySize", parsed("9223372036854775808"), R"("arraySize" 9223372036854775808 is outside 0 to 4294967295)"},
        {"arraySize", parsed("18446744073709551616"),
         R"("arraySize" 1.8446744073709552e+19 is outside 0 to 4294967295)"},
        {"stringValue", json{{"minLength", 0}, {"maxLength", parsed("4294967396")}},
         R"("maxLength" 4294967396 is outside 0 to 4294967295)"},
        {"publishInterval", parsed("-1"), R"("publishInterval" -1 is outside 0 to 18446744073709551615)"},
        {"designerTagId", parsed("2147483648"), R"("designerTagId" 2147483648 is outside -2147483648 to 2147483647)"},
    };
    for (auto const& c : cases) {
        auto definition = numericDefinition("Level", known);
        definition[c.key] = c.value;
        for (auto const& [method, path, body] :
             {std::tuple{"POST", "/api/tagDefinition", definition},
              std::tuple{"POST", "/api/tagDefinition", json::array({numericDefinition("ok"), definition})},
              std::tuple{"PUT", "/api/tagDefinition/known", definition}}) {
            auto const reply = send(method, path, body.dump());
            EXPECT_EQ(reply.status, 400) << c.key << " " << method << " " << c.answer;
            EXPECT_EQ(reply.body, c.answer) << c.key << " " << method;
        }
    }
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored().at(0).name, "Existing");
    // At the bounds: taken.
    auto atBounds = numericDefinition("Level");
    atBounds["arraySize"] = parsed("1.0");
    atBounds["publishInterval"] = parsed("18446744073709551615");
    auto const created = send("POST", "/api/tagDefinition", atBounds.dump());
    EXPECT_EQ(created.status, 200) << created.body;
    auto const all = stored();
    auto const level = std::find_if(all.begin(), all.end(), [](auto const& each) { return each.name == "Level"; });
    ASSERT_EQ(all.size(), 2u);
    ASSERT_NE(level, all.end());
    EXPECT_EQ(level->arraySize, 1u);
    EXPECT_EQ(level->publishInterval, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(TagEditorTest, WritesTagValuesAndPushesEveryBatchFilteredByClientType) {
    // The definitions' JSON form does not carry the clients: they come with
    // the definitions event, as the store would publish them.
    auto plain = OstrelIot::Testing::tagDefinition("P1", "Plain", TagType::Numeric, 0, 1.0);
    plain.clients.clear();
    auto const cloud = OstrelIot::Testing::tagDefinition("C1", "Cloudy", TagType::Numeric, 0, 1.0);
    std::string const plainId = "P1", cloudId = "C1";
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated({plain, cloud});
    ASSERT_TRUE(eventually([&] { return broker->getTagCacheService()->readAll(std::nullopt).size() == 2; }));

    auto const tags = send("GET", "/api/tags").json();
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags.at(0).at("values").at(0), json({{"state", "OK"}, {"value", 1.0}}));

    FeedClient all(feedUrl("/api/tags/live?currentValues=true"));
    ASSERT_TRUE(all.opened());
    EXPECT_EQ(all.messageJson().size(), 2u);
    FeedClient cloudOnly(feedUrl("/api/tags/liv?clientType=Cloud&currentValues=true"));
    ASSERT_TRUE(cloudOnly.opened());
    auto const cloudCurrent = cloudOnly.messageJson();
    ASSERT_EQ(cloudCurrent.size(), 1u);
    EXPECT_EQ(cloudCurrent.at(0).at("id"), cloudId);
    FeedClient lowerCase(feedUrl("/api/tags/live?clientType=cloud"));
    ASSERT_TRUE(lowerCase.opened());

    // Element 0 of the tag in the path, whatever id the body names.
    EXPECT_EQ(send("PUT", "/api/tags/" + plainId, R"({"id":"X","values":[{"value":5}]})").status, 200);
    auto const batch = all.messageJson();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch.at(0), json({{"id", plainId},
                                 {"name", "Plain"},
                                 {"values", json::array({{{"index", 0}, {"state", "OK"}, {"value", 5.0}}})}}));
    EXPECT_EQ(cloudOnly.message(), "[]");
    EXPECT_EQ(lowerCase.messageJson().size(), 1u);

    EXPECT_EQ(send("PUT", "/api/tags/" + cloudId, R"({"id":"X","values":[{"value":7}]})").status, 200);
    EXPECT_EQ(cloudOnly.messageJson().at(0).at("values").at(0).at("value"), 7.0);
    EXPECT_EQ(all.messageJson().at(0).at("id"), cloudId);

    // An operator session's own values stay out; states without a name read "OK".
    auto publish = [&](TagUpdate update) {
        broker->getTagUpdatedHandler()->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(1, update));
    };
    publish(TagUpdate{plainId, "Plain", 7u, {TagFieldValue{0, 9.0, {}, TagState::OK}}});
    EXPECT_EQ(all.message(), "[]");
    publish(TagUpdate{plainId, "Plain", std::nullopt, {TagFieldValue{0, 9.0, {}, static_cast<TagState>(2)}}});
    EXPECT_EQ(all.messageJson().at(0).at("values").at(0).at("state"), "OK");

    EXPECT_EQ(send("PUT", "/api/tags/" + plainId, R"({"values":[{"value":5}]})").status, 400);
    EXPECT_EQ(send("PUT", "/api/tags/" + plainId, "not json").status, 400);
}

// A value the tag's owner would drop (with a line in its log only) is
// answered 400, and none of the request's values is written.
TEST_F(TagEditorTest, AWriteThatTheTagRefusesIsAnswered400AndWritesNothing) {
    auto text = OstrelIot::Testing::tagDefinition("T1", "Text", TagType::String, 0, TagValue(std::string("ab")));
    text.stringValue = TagDefinitionStringValues{0, 4};
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(
        {OstrelIot::Testing::tagDefinition("N1", "Number", TagType::Numeric, 0, 1.0), text});
    ASSERT_TRUE(eventually([&] { return broker->getTagCacheService()->readAll(std::nullopt).size() == 2; }));
    FeedClient live(feedUrl("/api/tags/live"));
    ASSERT_TRUE(live.opened());

    struct Case {
        char const* tag;
        char const* values;
    };
    for (auto const& [tag, values] : {Case{"N1", R"([{"value":"NaN"}])"}, Case{"N1", R"([{"value":"abc"}])"},
                                      Case{"N1", R"([{"value":null}])"}, Case{"N1", R"([{"value":2},{"value":3}])"},
                                      Case{"N9", R"([{"value":2}])"}, Case{"T1", R"([{"value":"abcde"}])"}}) {
        EXPECT_EQ(
            send("PUT", std::string("/api/tags/") + tag, std::string(R"({"id":"X","values":)") + values + "}").status,
            400)
            << tag << " " << values;
    }
    // The first value the feed brings is the one written after them.
    EXPECT_EQ(send("PUT", "/api/tags/T1", R"({"id":"X","values":[{"value":"abcd"}]})").status, 200);
    EXPECT_EQ(live.messageJson().at(0).at("values").at(0).at("value"), "abcd");
    for (auto const& tag : broker->getTagCacheService()->readAll(std::nullopt)) {
        if (tag.id == "N1") {
            EXPECT_EQ(tag.values.at(0).value, TagValue(1.0));
        }
    }
}

// A driver whose device takes its time to list its tags.
class SlowBrowsingDriver : public Standins::StandinService, public ITagService {
public:
    SlowBrowsingDriver() : StandinService("driver-modbus", "driver-modbus", "Driver") {}
    void writeTag(std::string const&, TagValue const&, std::uint64_t, std::optional<std::uint64_t>) override {}
    bool writeTags(std::vector<WriteTagRequest> const&) override { return true; }
    bool hasImport() override { return true; }
    std::vector<TagDefinition> import(std::string const&) override {
        asked = true;
        released.wait();
        return {OstrelIot::Testing::tagDefinition("B1", "Browsed", TagType::Numeric)};
    }

    std::atomic<bool> asked{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

class TagEditorBrowseTest : public TagEditorTest {
protected:
    std::vector<std::shared_ptr<IService>> extraServices() override { return {driver}; }
    std::shared_ptr<SlowBrowsingDriver> driver = std::make_shared<SlowBrowsingDriver>();
};

// The editor goes on answering while a driver is asked for its tags.
TEST_F(TagEditorBrowseTest, ADriverThatTakesItsTimeToListItsTagsHoldsNoOtherRequest) {
    auto browsed = std::async(std::launch::async, [this] { return send("GET", "/api/drivers/modbus/browse"); });
    ASSERT_TRUE(eventually([&] { return driver->asked.load(); }));
    auto other = std::async(std::launch::async, [this] { return send("GET", "/api/tagDefinitions"); });
    auto const answered = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    driver->release.set_value();
    ASSERT_TRUE(answered) << "the editor waited for the driver";
    EXPECT_EQ(other.get().status, 200);
    auto const reply = browsed.get();
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json().at(0).at("name"), "Browsed");
}

// The shipped page in headless Chromium: the feed brings only the elements
// of an array tag that changed, each with its index and state; the page
// shows every element in its place, with its state.
TEST_F(TagEditorTest, TheShippedPageShowsEachElementOfAnArrayTagInPlaceWithItsState) {
    auto const shipped = std::filesystem::path(OSTREL_SOURCE_DIR) / "services" / "tag-editor-webserver" / "frontend";
    for (auto const& file : std::filesystem::directory_iterator(shipped)) {
        std::filesystem::copy_file(file.path(),
                                   share.path() / "tag-editor-webserver" / "frontend" / file.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    auto doors = numericDefinition("DoorAlarms", "doors");
    doors["type"] = "Boolean";
    doors["arraySize"] = 4;
    doors["defaultValue"] = false;
    auto const created = send("POST", "/api/tagDefinition", doors.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    auto const id = created.json().at("id").get<std::string>();
    ASSERT_TRUE(eventually([&] { return broker->getTagCacheService()->readAll(std::nullopt).size() == 1; }));

    OstrelIot::Testing::ChildProcess page(
        {"node", OSTREL_SOURCE_DIR "/testing/tag-editor-webserver/editor-page.js", url("/"), "--row", id});
    // Each state within two minutes: the first one waits for Chromium to
    // start, which takes long on a loaded machine (the page gives each of its
    // own steps a minute).
    auto const shows = [&](std::string const& value, std::string const& state, bool bad) {
        auto const expected = json{{"event", "row"}, {"value", value}, {"state", state}, {"bad", bad}};
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        auto const left = [&] {
            return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              deadline - std::chrono::steady_clock::now()));
        };
        for (auto line = page.waitForLine("{", left()); line; line = page.waitForLine("{", left())) {
            auto const event = json::parse(*line);
            if (event == expected) return true;
            if (event.value("event", "") == "failed" || event.value("event", "") == "pageerror") {
                ADD_FAILURE() << *line;
                return false;
            }
        }
        ADD_FAILURE() << "never shown: " << expected;
        return false;
    };
    ASSERT_TRUE(shows("[0] false, [1] false, [2] false, [3] false", "[0] OK, [1] OK, [2] OK, [3] OK", false));

    auto publish = [&](std::vector<TagFieldValue> values) {
        broker->getTagUpdatedHandler()->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(
            1, TagUpdate{id, "DoorAlarms", std::nullopt, std::move(values)}));
    };
    publish({TagFieldValue{1, true, {}, TagState::OK}});
    EXPECT_TRUE(shows("[0] false, [1] true, [2] false, [3] false", "[0] OK, [1] OK, [2] OK, [3] OK", false));
    publish({TagFieldValue{2, false, {}, TagState::COMMUNICATION_ERROR}, TagFieldValue{3, true, {}, TagState::OK}});
    EXPECT_TRUE(
        shows("[0] false, [1] true, [2] false, [3] true", "[0] OK, [1] OK, [2] COMMUNICATION_ERROR, [3] OK", true));
    publish({TagFieldValue{2, true, {}, TagState::OK}});
    EXPECT_TRUE(shows("[0] false, [1] true, [2] true, [3] true", "[0] OK, [1] OK, [2] OK, [3] OK", false));
    page.signal(SIGTERM);
    EXPECT_TRUE(page.wait(std::chrono::seconds(20)));
}

TEST_F(TagEditorTest, AddsChangesAndRemovesLoggerDefinitionsAndReportsThemOnTheFeed) {
    EXPECT_EQ(send("GET", "/api/loggerDefinitions").body, "null");
    FeedClient feed(feedUrl("/api/loggerDefinitions/updates/?currentValues=true"));
    ASSERT_TRUE(feed.opened());

    auto const added = send("POST", "/api/loggerDefinitions", loggerDefinition("mine", "T1").dump());
    ASSERT_EQ(added.status, 200);
    auto const id = added.json().at("id").get<std::string>();
    EXPECT_THAT(id, testing::MatchesRegex(UUID_PATTERN));
    auto const created = feed.messageJson();
    EXPECT_EQ(created.at("type"), "new");
    EXPECT_EQ(created.at("object").at("id"), id);

    EXPECT_EQ(send("PUT", "/api/loggerDefinitions/other", loggerDefinition(id, "T2").dump()).status, 200);
    auto const changed = feed.messageJson();
    EXPECT_EQ(changed.at("type"), "update");
    EXPECT_EQ(changed.at("object").at("tags").at(0).at("id"), "T2");

    EXPECT_EQ(send("DELETE", "/api/loggerDefinitions/" + id).status, 200);
    EXPECT_EQ(feed.message(), json({{"id", id}, {"type", "delete"}}).dump());

    EXPECT_EQ(send("POST", "/api/loggerDefinitions", json::array({loggerDefinition("a", "T1")}).dump()).status, 400);
    EXPECT_EQ(send("PUT", "/api/loggerDefinitions", loggerDefinition("a", "T1").dump()).status, 404);
    EXPECT_EQ(send("DELETE", "/api/loggerDefinitions/a/b").status, 404);
    EXPECT_EQ(send("GET", "/api/loggerDefinitions/").body, "null");
}

// A change names its definition by the body's "id": an id that is not held
// is answered 404 whatever else the body lacks or exceeds, and a body that
// cannot be read is answered 400 only for a definition that exists (or when
// it names no id at all, or one past the bound of ids); nothing changes.
TEST_F(TagEditorTest, AChangeOfAnUnknownIdIsAnswered404BeforeWhatItsBodyLacks) {
    auto const logger = send("POST", "/api/loggerDefinitions", loggerDefinition("", "T1_0").dump());
    ASSERT_EQ(logger.status, 200);
    auto const loggerId = logger.json().at("id").get<std::string>();
    auto const tag = send("POST", "/api/tagDefinition", numericDefinition("Level").dump());
    ASSERT_EQ(tag.status, 200);
    auto const tagId = tag.json().at("id").get<std::string>();
    auto const loggersBefore = send("GET", "/api/loggerDefinitions").body;
    auto const tagsBefore = send("GET", "/api/tagDefinitions").body;

    auto const without = [](json definition, char const* key) {
        definition.erase(key);
        return definition;
    };
    auto const with = [](json definition, char const* key, json value) {
        definition[key] = std::move(value);
        return definition;
    };
    struct Case {
        char const* path;
        json body;
        int status;
    } const cases[] = {
        {"/api/loggerDefinitions/x", without(loggerDefinition("unknown", "T1_0"), "scanRate"), 404},
        {"/api/loggerDefinitions/x", with(loggerDefinition("unknown", "T1_0"), "scanRate", "fast"), 404},
        {"/api/loggerDefinitions/x", with(loggerDefinition("unknown", "T1_0"), "manualTagId", std::string(268, 'x')),
         404},
        {"/api/loggerDefinitions/x", loggerDefinition("unknown", "T1_0"), 404},
        {"/api/loggerDefinitions/x", without(loggerDefinition(loggerId, "T1_0"), "scanRate"), 400},
        {"/api/loggerDefinitions/x", without(loggerDefinition("unknown", "T1_0"), "id"), 400},
        {"/api/loggerDefinitions/x", with(loggerDefinition("unknown", "T1_0"), "id", 5), 400},
        {"/api/loggerDefinitions/x", with(loggerDefinition("", "T1_0"), "id", std::string(257, 'x')), 400},
        {"/api/loggerDefinitions/x", json::array({loggerDefinition("unknown", "T1_0")}), 400},
        {"/api/tagDefinition/x", without(numericDefinition("Level", "unknown"), "name"), 404},
        {"/api/tagDefinition/x", with(numericDefinition("Level", "unknown"), "name", std::string(1025, 'x')), 404},
        {"/api/tagDefinition/x", without(numericDefinition("Level", tagId), "name"), 400},
        {"/api/tagDefinition/x", with(numericDefinition("Level", "unknown"), "id", 5), 400},
    };
    for (auto const& c : cases) {
        auto const reply = send("PUT", c.path, c.body.dump());
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body.dump().substr(0, 200);
    }
    EXPECT_EQ(send("GET", "/api/loggerDefinitions").body, loggersBefore);
    EXPECT_EQ(send("GET", "/api/tagDefinitions").body, tagsBefore);
}

// Every text of a logger definition is bounded in bytes (the data logger
// holds it, announces it with every change and writes it to its file): past
// its bound a create or a change is refused with 400 whose answer names the
// field and its bound, and nothing changes. A text at its bound is taken, and
// so is the id of a tag not defined (yet). The ids of all loggers together
// are bounded too.
TEST_F(TagEditorTest, RefusesALoggerWhoseTextPassesItsBoundAndNamesTheField) {
    auto const text = [](std::size_t bytes) { return std::string(bytes, 'x'); };
    auto const tags = [&](std::size_t count, std::size_t idBytes) {
        auto list = json::array();
        for (std::size_t i = 0; i < count; ++i) list.push_back({{"id", text(idBytes)}, {"threshold", 0.0}});
        return list;
    };
    auto const made = send("POST", "/api/loggerDefinitions", loggerDefinition("", "T1_0").dump());
    ASSERT_EQ(made.status, 200);
    auto const id = made.json().at("id").get<std::string>();
    auto const listed = send("GET", "/api/loggerDefinitions").body;

    struct Case {
        char const* key;
        json value;
        std::string answer;
    } const cases[] = {
        {"id", text(100'000), R"("id" takes 100000 bytes, at most 256)"},
        {"manualTagId", text(268), R"("manualTagId" takes 268 bytes, at most 267)"},
        {"chargeNameTagId", text(8'000'000), R"("chargeNameTagId" takes 8000000 bytes, at most 267)"},
        {"tags", tags(3, 268), R"(an id in "tags" takes 268 bytes, at most 267)"},
    };
    for (auto const& c : cases) {
        auto definition = loggerDefinition(id, "T1_0");
        definition[c.key] = c.value;
        for (auto const& [method, path] :
             {std::pair{"POST", "/api/loggerDefinitions"}, std::pair{"PUT", "/api/loggerDefinitions/x"}}) {
            auto const reply = send(method, path, definition.dump());
            EXPECT_EQ(reply.status, 400) << c.key << " " << method;
            EXPECT_EQ(reply.body, c.answer) << c.key << " " << method;
        }
    }
    EXPECT_EQ(send("GET", "/api/loggerDefinitions").body, listed);

    auto atBounds = loggerDefinition(id, "Undefined_65535");
    atBounds["manualTagId"] = text(267);
    atBounds["chargeNameTagId"] = text(267);
    atBounds["tags"] = tags(2, 267);
    EXPECT_EQ(send("PUT", "/api/loggerDefinitions/x", atBounds.dump()).status, 200);
    atBounds["id"] = text(256);
    EXPECT_EQ(send("POST", "/api/loggerDefinitions", atBounds.dump()).status, 200);

    // 16,000 ids of 267 bytes take 4,272,000: two such loggers pass the
    // 8 MiB of all loggers' ids.
    auto large = loggerDefinition("", "T1_0");
    large["tags"] = tags(16'000, 267);
    EXPECT_EQ(send("POST", "/api/loggerDefinitions", large.dump()).status, 200);
    auto const before = send("GET", "/api/loggerDefinitions").body;
    auto const refused = send("POST", "/api/loggerDefinitions", large.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(refused.body, testing::StartsWith(R"(its ids ("id", "tags", "manualTagId", "chargeNameTagId") take )"
                                                  "4272000 bytes"));
    EXPECT_THAT(refused.body, testing::EndsWith("and those of all loggers together at most 8388608"));
    EXPECT_EQ(send("GET", "/api/loggerDefinitions").body, before);
}

// A definitions file is read back at a start only within 32 MiB: past it the
// start would refuse it, and every change saved since would be lost. So the
// change whose file would pass that bound is refused (400 naming the file and
// the bound) and its file stays as it was, and every change answered 200 is
// read back whole. Texts within their bounds that the file writes escaped
// (six bytes a control character) grow it fastest: a tag's driver parameters,
// a logger's element ids. (Some 70 MB of bodies: not in the ThreadSanitizer
// build, where the saved-changes tests run the same writer threads.)
TEST_F(TagEditorTest, AChangeThatWouldPassTheFileReadBoundIsRefusedAndTheFileStaysReadable) {
    auto const project = DirectoryHelper().getFolderLocation(OstrelIotDirectory::Projects) / "Plant";
    auto const control = [](std::size_t bytes) { return std::string(bytes, '\x01'); };
    auto const tagList = [&](std::size_t count) {
        auto list = json::array();
        for (std::size_t i = 0; i < count; ++i) {
            auto definition = numericDefinition("Wide");
            for (int p = 0; p < 32; ++p) definition["driverParameters"][std::to_string(p)] = control(4096);
            list.push_back(std::move(definition));
        }
        return list;
    };
    auto const logger = [&](std::size_t count) {
        auto definition = loggerDefinition("", "T1_0");
        for (std::size_t i = 0; i < count; ++i)
            definition["tags"].push_back({{"id", control(DefinitionBounds::MAX_ELEMENT_ID_BYTES)}, {"threshold", 0}});
        return definition;
    };
    // Each body about 13 MB, and the file some 13 MB more per change: the
    // third would pass the bound.
    struct Case {
        char const* what;
        std::filesystem::path file;
        char const* path;
        json body;
        char const* fileName;
        std::size_t perChange;
        std::function<void(json const&)> readAsAtStart;
    } const cases[] = {
        {"tags", project / "TagsRuntime.json", "/api/tagDefinition", tagList(16), "TagsRuntime.json", 16,
         [](json const& element) { TagDefinitionConverter::fromJson(element); }},
        {"loggers", project / "DataLoggerConfigRuntime.json", "/api/loggerDefinitions", logger(8'000),
         "DataLoggerConfigRuntime.json", 1, [](json const& element) { LoggerDefinitionConverter::fromJson(element); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const body = c.body.dump();
        std::size_t accepted = 0;
        HttpReply reply;
        for (int change = 0; change < 6; ++change) {
            reply = send("POST", c.path, body);
            if (reply.status != 200) break;
            ++accepted;
            EXPECT_LE(std::filesystem::file_size(c.file), ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
        }
        EXPECT_EQ(accepted, 2u);
        EXPECT_EQ(reply.status, 400);
        // A created definition's answer holds its texts: only the start of it
        // is shown.
        auto const answer = reply.body.substr(0, 300);
        EXPECT_THAT(answer, testing::StartsWith(std::string("\"") + c.fileName + "\" would take "));
        EXPECT_THAT(answer, testing::HasSubstr("33554432"));
        // As the next start reads it: whole, with every change answered 200.
        std::size_t read = 0;
        auto const rest = readJsonElementsWithin(FileHandling(), c.file, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES,
                                                 [&](json&& element) {
                                                     EXPECT_NO_THROW(c.readAsAtStart(element));
                                                     ++read;
                                                 });
        EXPECT_TRUE(rest.is_discarded());
        EXPECT_EQ(read, accepted * c.perChange);
    }
}

// The tags file that the tag editor's changes write is read back at a start
// one definition at a time: a file of small definitions, which within its
// bound of bytes takes some five times that as a whole tree (here 75,000,
// 30 MB of file, some 140 MB of tree), is taken whole by the next start; the
// bound of its bytes refuses the next change. (Not in the ThreadSanitizer
// build, as above.)
TEST_F(TagEditorTest, AFileOfManySmallDefinitionsIsReadBackOneDefinitionAtATime) {
    auto const file = DirectoryHelper().getFolderLocation(OstrelIotDirectory::Projects) / "Plant" / "TagsRuntime.json";
    auto const body = json(std::vector(15'000, numericDefinition("Small"))).dump();
    std::size_t accepted = 0;
    HttpReply reply;
    for (int change = 0; change < 6; ++change) {
        reply = send("POST", "/api/tagDefinition", body);
        if (reply.status != 200) break;
        ++accepted;
    }
    EXPECT_EQ(accepted, 5u);
    EXPECT_EQ(reply.status, 400);
    EXPECT_THAT(reply.body.substr(0, 300), testing::StartsWith(R"("TagsRuntime.json" would take more than 33554432)"));
    EXPECT_THROW(readJsonWithin(FileHandling(), file, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES), FileTooLarge)
        << "read whole, its tree would pass the bound";
    std::size_t read = 0;
    readJsonElementsWithin(FileHandling(), file, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES, [&read](json&& element) {
        EXPECT_EQ(TagDefinitionConverter::fromJson(element).name, "Small");
        ++read;
    });
    EXPECT_EQ(read, 75'000u);
}

TEST_F(TagEditorTest, ServesTheFrontEndOutsideApiAndNothingOutsideItsFolder) {
    // A file that cannot be read is no empty page, and must not hold the
    // service's loop (a FIFO without writer blocks a plain open).
    ASSERT_EQ(::mkfifo((share.path() / "tag-editor-webserver" / "frontend" / "feed.js").c_str(), 0644), 0);
    struct Case {
        std::string method, path;
        int status;
        std::string body, contentType;
    } const cases[] = {
        {"GET", "/", 200, "<html>editor</html>", "Content-Type: text/html"},
        {"GET", "/js/app.js", 200, "let x;", "Content-Type: application/javascript"},
        {"GET", "/logo.PNG", 200, "png", ""},
        {"GET", "/favicon.ico", 200, "ico", "Content-Type: image/x-icon"},
        {"GET", "/settings", 200, "<html>editor</html>", "Content-Type: text/html"},
        {"GET", "/some%20page.html", 200, "spaced", "Content-Type: text/html"},
        {"GET", "/some+page.html", 200, "spaced", "Content-Type: text/html"},
        {"GET", "/missing.js", 404, "", ""},
        {"GET", "/feed.js", 404, "", ""},
        {"GET", "/%2e%2e/secret", 404, "", ""},
        {"GET", "/../secret", 404, "", ""},
        {"GET", "/api", 404, "there is no such route", "Content-Type: text/plain; charset=utf-8"},
        {"GET", "/apidocs", 404, "there is no such route", "Content-Type: text/plain; charset=utf-8"},
        {"POST", "/nothing", 404, "there is no such route", "Content-Type: text/plain; charset=utf-8"},
        {"HEAD", "/", 0, "", ""},
        {"OPTIONS", "/", 0, "", ""},
    };
    for (auto const& c : cases) {
        auto const reply = send(c.method, c.path);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
        if (!c.contentType.empty()) {
            EXPECT_TRUE(reply.hasHeader(c.contentType)) << c.path << reply.head;
        } else
            EXPECT_EQ(reply.head.find("Content-Type"), std::string::npos) << c.path;
    }
}

TEST_F(TagEditorTest, StartsEachTransportOnItsOwnAndRelaysNothingWithoutServers) {
    auto const certificate = share.path() / "cert.pem";
    auto const key = share.path() / "key.pem";
    OstrelIot::Testing::makeSelfSignedCertificate(certificate, key);

    // HTTPS switched on without certificate files: its error, and the
    // plain transport serves alone.
    editor->stop();
    log.clear();
    editor->start({{"httpPort", 0}, {"httpsEnabled", true}, {"httpsPort", 0}});
    EXPECT_TRUE(editor->started()) << log.dump();
    EXPECT_TRUE(log.contains("tag-editor-webserver: Couldn't start https server on port 0. Error: "));
    EXPECT_NE(service().httpPort(), 0);
    EXPECT_TRUE(log.contains("tag-editor-webserver: Started http server on port " +
                             std::to_string(service().httpPort())));
    EXPECT_EQ(service().httpsPort(), 0);

    // Both with a certificate made by openssl: a change reaches each feed once.
    editor->stop();
    startEditor({{"httpsEnabled", "true"},
                 {"httpsPort", "0"},
                 {"httpsCertificateFile", certificate.string()},
                 {"httpsKeyFile", key.string()}});
    auto const httpsPort = std::to_string(service().httpsPort());
    ASSERT_NE(httpsPort, "0");
    FeedClient plain(feedUrl("/api/tagDefinitions/updates"));
    FeedClient secure("wss://127.0.0.1:" + httpsPort + "/api/tagDefinitions/updates", {"--insecure"});
    ASSERT_TRUE(plain.opened());
    ASSERT_TRUE(secure.opened());
    auto const created =
        request("POST", "https://127.0.0.1:" + httpsPort + "/api/tagDefinition", numericDefinition("Secure").dump());
    ASSERT_EQ(created.status, 200);
    EXPECT_EQ(plain.messageJson().at("object").at("name"), "Secure");
    EXPECT_EQ(secure.messageJson().at("object").at("name"), "Secure");

    // A detail of a kind that is not a change reaches no feed.
    broker->getTagDefinitionUpdatedDetailHandler()->tagDefinitionUpdatedDetail(static_cast<TagDefinitionUpdateType>(3),
                                                                               stored().at(0));
    broker->getTagDefinitionUpdatedDetailHandler()->tagDefinitionUpdatedDetail(TagDefinitionUpdateType::Removed,
                                                                               stored().at(0));
    EXPECT_EQ(plain.messageJson().at("type"), "delete");

    // Both off: nothing logged, not started, events post nothing.
    editor->stop();
    editor->stop();
    log.clear();
    editor->start({{"httpEnabled", false}});
    EXPECT_FALSE(editor->started());
    EXPECT_EQ(log.count("tag-editor-webserver"), 0u);
    broker->getTagUpdatedHandler()->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>());
    EXPECT_EQ(request("GET", url("/")).status, 0);
}

// A text array written whole, as the editor's grid writes it. The tag
// cache's queue counts each element as the heap holds it (a request with
// its own copy of the id beside the text), so that a few MB of short texts
// are more than the queue ever takes: such a write is refused with the
// bound named and changes nothing, where it used to be answered 200 and
// dropped; one just within the bound is stored.
TEST_F(TagEditorTest, AnArrayWriteTheTagCacheCouldNeverQueueIsRefusedWithItsBound) {
    // An id as the editor makes them.
    std::string const id = "6f1c2a94-3b7e-4d25-9a61-0c8e5b2f7d13";
    constexpr std::size_t elements = DefinitionBounds::MAX_ARRAY_SIZE;
    broker->getTagDefinitionService()->setTagDefinitions(
        {OstrelIot::Testing::tagDefinition(id, "Texts", TagType::String, elements, std::string())});
    ASSERT_TRUE(eventually(
        [&] { return send("PUT", "/api/tags/" + id, R"({"id":"x","values":[{"value":"ready"}]})").status == 200; }));
    // Every text of `fits` bytes fills the queue's bound exactly.
    auto const perElement =
        WriteOrderBounds::bytesOf(WriteTagRequest{id, TagValue(std::string()), 0, std::nullopt, TagWriter::Client});
    auto const fits = WriteOrderBounds::MAX_QUEUED_BYTES / elements - perElement;
    auto const read = [&] {
        auto const tags = broker->getTagCacheService()->readElements(std::nullopt, {{id, 0, elements}});
        return tags.empty() ? std::vector<TagFieldValue>{} : tags.front().values;
    };
    struct Case {
        std::string what;
        char letter;
        std::size_t bytes;      // of every text
        std::size_t lastBytes;  // of the last one
        int status;
    };
    for (auto const& c : std::vector<Case>{
             {"texts of 110 bytes", 'a', 110, 110, 400},
             {"one byte past the bound", 'b', fits, fits + 1, 400},
             {"every text within the bound", 'c', fits, fits, 200},
         }) {
        std::string body = R"({"id":"x","values":[)";
        for (std::size_t i = 0; i < elements; ++i) {
            body += R"({"value":")";
            body.append(i + 1 == elements ? c.lastBytes : c.bytes, c.letter);
            body += i + 1 == elements ? "\"}" : "\"},";
        }
        body += "]}";
        auto const before = read();
        auto const reply = send("PUT", "/api/tags/" + id, body);
        ASSERT_EQ(reply.status, c.status) << c.what;
        auto const after = read();
        ASSERT_EQ(after.size(), elements) << c.what;
        if (c.status == 400) {
            EXPECT_THAT(reply.body, ::testing::HasSubstr(std::to_string(WriteOrderBounds::MAX_QUEUED_BYTES))) << c.what;
            EXPECT_TRUE(after == before) << c.what << ": the tag changed";
            continue;
        }
        EXPECT_EQ(after.front().value, TagValue(std::string(c.bytes, c.letter))) << c.what;
        EXPECT_EQ(after.back().value, TagValue(std::string(c.lastBytes, c.letter))) << c.what;
    }
}

// The texts of the tags the cache holds are bounded together
// (WriteOrderBounds::MAX_TAG_TEXT_BYTES). An order whose texts do not fit
// the room left is refused whole and answered so; it used to be answered
// 200 and then applied element by element up to the one that passed the
// room. Each write is read back before the next, so that the room the
// writes before took is given back or kept as the table holds them.
TEST_F(TagEditorTest, AnOrderPastTheRoomOfTheTextsIsRefusedWholeAndOneExactlyAtItIsStored) {
    constexpr std::uint32_t elements = 16;
    constexpr std::size_t longest = DefinitionBounds::MAX_TEXT_LENGTH;
    // Tags of 16 texts of 64 KiB: 1 MiB each, 15 of them fill all but 1 MiB.
    constexpr std::size_t fillers = WriteOrderBounds::MAX_TAG_TEXT_BYTES / (elements * longest) - 1;
    auto const textTag = [](std::string const& id, std::uint32_t size) {
        auto definition = OstrelIot::Testing::tagDefinition(id, id, TagType::String, size, std::string());
        definition.stringValue = TagDefinitionStringValues{0, static_cast<std::uint32_t>(longest)};
        return definition;
    };
    std::vector<TagDefinition> definitions{textTag("Target", elements), textTag("Small", 1)};
    for (std::size_t i = 0; i < fillers; ++i) definitions.push_back(textTag("Filler" + std::to_string(i), elements));
    broker->getTagDefinitionService()->setTagDefinitions(definitions);
    ASSERT_TRUE(eventually(
        [&] { return send("PUT", "/api/tags/Small", R"({"id":"x","values":[{"value":""}]})").status == 200; }));
    auto const read = [&](std::string const& id) {
        auto const tags = broker->getTagCacheService()->readElements(std::nullopt, {{id, 0, elements}});
        std::vector<TagValue> values;
        if (!tags.empty()) {
            for (auto const& element : tags.front().values) values.push_back(element.value);
        }
        return values;
    };
    auto const texts = [](std::size_t count, std::size_t bytes, char letter) {
        std::string body = R"({"id":"x","values":[)";
        for (std::size_t i = 0; i < count; ++i) {
            body += i == 0 ? R"({"value":")" : R"(,{"value":")";
            body.append(bytes, letter);
            body += "\"}";
        }
        return body + "]}";
    };
    for (std::size_t i = 0; i < fillers; ++i) {
        auto const id = "Filler" + std::to_string(i);
        ASSERT_EQ(send("PUT", "/api/tags/" + id, texts(elements, longest, 'f')).status, 200) << id;
        ASSERT_EQ(read(id).back(), TagValue(std::string(longest, 'f'))) << id << ": texts that fit were not stored";
    }

    struct Case {
        std::string what;
        std::string tag;
        std::size_t count;  // texts in the order
        std::size_t bytes;  // of each
        char letter;
        int status;
    };
    for (auto const& c : std::vector<Case>{
             {"one byte of the room taken elsewhere", "Small", 1, 1, 's', 200},
             {"an order one byte past the room left", "Target", elements, longest, 'a', 503},
             {"the byte given back", "Small", 1, 0, 's', 200},
             {"an order exactly at the bound", "Target", elements, longest, 'b', 200},
         }) {
        auto const before = read(c.tag);
        auto const reply = send("PUT", "/api/tags/" + c.tag, texts(c.count, c.bytes, c.letter));
        ASSERT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        auto const after = read(c.tag);
        ASSERT_GE(after.size(), c.count) << c.what;
        if (c.status != 200) {
            EXPECT_THAT(reply.body, ::testing::HasSubstr("texts")) << c.what;
            EXPECT_EQ(after, before) << c.what << ": the refused order was applied in part";
            continue;
        }
        for (std::size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(after[i], TagValue(std::string(c.bytes, c.letter))) << c.what << ": element " << i;
        }
    }
}

// The editor writes outside any operator session, and the tag cache keeps
// an internal session-local tag per session only: such a write is refused
// with its reason and changes nothing, where it used to be answered as
// written and dropped. A global tag's write is stored.
TEST_F(TagEditorTest, AWriteOfASessionLocalTagIsRefusedAndOneOfAGlobalTagIsStored) {
    broker->getTagDefinitionService()->setTagDefinitions({
        OstrelIot::Testing::tagDefinition("Level", "Level", TagType::Numeric, 0, 1.0),
        OstrelIot::Testing::tagDefinition("Clicks", "Clicks", TagType::Numeric, 0, 1.0, true),
    });
    ASSERT_TRUE(eventually(
        [&] { return send("PUT", "/api/tags/Clicks", R"({"id":"x","values":[{"value":2}]})").status == 400; }));
    // A session's view: the global entry, else the local tag's default.
    auto const read = [&](std::string const& id) {
        auto const tags = broker->getTagCacheService()->readElements(7, {{id, 0, 1}});
        return tags.empty() ? TagValue{} : tags.front().values.at(0).value;
    };
    struct Case {
        std::string tag;
        double value;
        int status;
        std::string reason;
    };
    for (auto const& c : std::vector<Case>{
             {"Clicks", 5, 400, "session-local"},
             {"Level", 5, 200, ""},
         }) {
        auto const before = read(c.tag);
        auto const reply = send("PUT", "/api/tags/" + c.tag,
                                json({{"id", "x"}, {"values", json::array({{{"value", c.value}}})}}).dump());
        EXPECT_EQ(reply.status, c.status) << c.tag << ": " << reply.body;
        EXPECT_THAT(reply.body, ::testing::HasSubstr(c.reason)) << c.tag;
        EXPECT_EQ(read(c.tag), c.status == 200 ? TagValue(c.value) : before) << c.tag;
    }
}

// A tag's "maxLength" counts characters: a text of two-byte characters
// within it is stored, as the drivers that hand it to a device count it, and
// one character more is refused whole with the count in characters.
TEST_F(TagEditorTest, ATextsLengthIsCountedInCharacters) {
    auto definition = OstrelIot::Testing::tagDefinition("Name", "Name", TagType::String, 2, std::string());
    definition.stringValue = TagDefinitionStringValues{0, 32};
    broker->getTagDefinitionService()->setTagDefinitions({definition});
    ASSERT_TRUE(eventually(
        [&] { return send("PUT", "/api/tags/Name", R"({"id":"x","values":[{"value":""}]})").status == 200; }));
    auto const repeat = [](std::string const& character, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += character;
        return text;
    };
    struct Case {
        std::string what;
        std::string text;
        int status;
    };
    for (auto const& c : std::vector<Case>{
             {"17 two-byte characters", repeat("\u00e9", 17), 200},
             {"32 two-byte characters", repeat("\u00e9", 32), 200},
             {"32 four-byte characters", repeat("\U0001F600", 32), 200},
             {"33 two-byte characters", repeat("\u00e9", 33), 400},
             {"33 one-byte characters", repeat("x", 33), 400},
         }) {
        // Element 0 names the case: a refused order leaves it as it was.
        auto const body = json({{"id", "x"}, {"values", json::array({{{"value", c.what}}, {{"value", c.text}}})}});
        auto const reply = send("PUT", "/api/tags/Name", body.dump());
        ASSERT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        auto const stored = broker->getTagCacheService()->readElements(std::nullopt, {{"Name", 0, 2}});
        ASSERT_EQ(stored.size(), 1u);
        if (c.status == 200) {
            EXPECT_EQ(stored.front().values.at(1).value, TagValue(c.text)) << c.what;
        } else {
            EXPECT_NE(stored.front().values.at(0).value, TagValue(c.what)) << c.what << ": applied in part";
        }
    }
}

TEST_F(TagEditorTest, NamesAndDefaultsAreThoseTheHostExpects) {
    EXPECT_EQ(editor->serviceName(), "tag-editor-webserver");
    EXPECT_EQ(editor->serviceDisplayName(), "telemetry-web-interface");
    EXPECT_EQ(editor->moduleName(), "Telemetry");
    EXPECT_EQ(editor->defaultConfig(), (ConfigurationMap{{"httpEnabled", true},
                                                         {"httpPort", 16702},
                                                         {"httpsEnabled", false},
                                                         {"httpsPort", 17702},
                                                         {"httpsCertificateFile", ""},
                                                         {"httpsKeyFile", ""}}));
    EXPECT_EQ(editor->currentConfig(), (ConfigurationMap{{"httpPort", 0}}));
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver::Testing
