// The tag definition store service on its real event loop, reached through
// the real broker, writing into a temporary user data folder.
#include "TagDefinitionStore.hpp"

#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/tag-definition-store/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

using namespace OstrelIot;
using namespace std::chrono_literals;
using SystemService::Testing::BrokerTest;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

TagDefinition definition(std::string id, std::string name) {
    TagDefinition d;
    d.id = std::move(id);
    d.name = std::move(name);
    return d;
}

std::vector<std::string> names(std::vector<TagDefinition> const& definitions) {
    std::vector<std::string> result;
    for (auto const& d : definitions) result.push_back(d.name);
    return result;
}

// Both definition events in the order they arrive, as the tag editor gets them.
class EventRecorder : public ServiceBase,
                      public ITagDefinitionUpdatedHandler,
                      public ITagDefinitionUpdatedDetailHandler {
public:
    struct Event {
        std::string kind;  // "list" or the kind of a single change
        std::vector<TagDefinition> definitions;
    };

    void start(ConfigurationMap const&) override {}
    void stop() override {}
    bool started() const override { return true; }
    std::string serviceName() const override { return "event-recorder"; }
    std::string moduleName() const override { return "Test"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override { return {}; }

    void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) override { add({"list", definitions}); }
    void tagDefinitionListUpdated(TagDefinitionList const& definitions) override {
        {
            std::lock_guard lock(mutex);
            lists.push_back(definitions);
        }
        tagDefinitionsUpdated(*definitions);
    }
    // The lists as they were shared.
    std::vector<TagDefinitionList> takeLists() {
        std::lock_guard lock(mutex);
        return std::exchange(lists, {});
    }
    void tagDefinitionUpdatedDetail(TagDefinitionUpdateType type, TagDefinition const& definition) override {
        static char const* const kinds[] = {"created", "updated", "removed"};
        add({kinds[static_cast<int>(type)], {definition}});
        if (onDetail) onDetail();
    }
    // Called on the store's thread after each single change is recorded.
    std::function<void()> onDetail;
    std::vector<Event> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    // How many of a kind arrived and were not taken.
    std::size_t count(std::string const& kind) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](Event const& event) { return event.kind == kind; }));
    }

private:
    void add(Event event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::mutex mutex;
    std::vector<Event> events;
    std::vector<TagDefinitionList> lists;
};

std::vector<std::string> kinds(std::vector<EventRecorder::Event> const& events) {
    std::vector<std::string> result;
    for (auto const& e : events) result.push_back(e.kind);
    return result;
}

bool isUuidV4(std::string const& id) {
    static std::regex const pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(id, pattern);
}

class TagDefinitionStoreTest : public BrokerTest {
protected:
    void SetUp() override {
        load({store, recorder});
        store->start({});
    }
    void TearDown() override { store->stop(); }

    ITagDefinitionService& definitions() { return *broker->getTagDefinitionService(); }
    // A query runs behind the one-way operations queued before it; the
    // project's list is saved after it is in force, on the writer's thread,
    // which is asked behind that write.
    std::vector<TagDefinition> current() {
        auto list = definitions().getTagDefinitions();
        settleWrites();
        return list;
    }
    void settleWrites() {
        if (auto const writer = static_cast<TagDefinitionStore::Service&>(*store).fileWriter())
            writer->callInContextReturn<bool>([] { return true; });
    }
    std::string fileText() {
        settleWrites();
        return Testing::readTextFile(runtimeFile);
    }
    // The file as the store must write it: records in id order, 4-space indent.
    static std::string expectedFile(std::vector<TagDefinition> const& inIdOrder) {
        nlohmann::json content;
        for (auto const& d : inIdOrder) content.push_back(TagDefinitionConverter::toJson(d));
        return content.dump(4) + "\n";
    }

    Testing::TempHome home;
    fs::path const runtimeFile = home.path() / ".local/ostrel-iot/projects/default/TagsRuntime.json";
    std::shared_ptr<IService> store = TagDefinitionStore::Service::create();
    std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
};

}  // namespace

// Every part of the program must agree on which definition of a repeated id
// counts (a write to the register of one while the screen shows the other):
// the others never leave the store, not even in the list it announces.
TEST_F(TagDefinitionStoreTest, SetKeepsTheFirstOfAnIdAndSavesTheDefinitionsInIdOrder) {
    Testing::LogCapture log;
    std::vector<TagDefinition> const given{definition("2_9", "Nine"), definition("2_10", "Ten"),
                                           definition("2_9", "NineAgain"), definition("2_9", "NineOnceMore")};
    definitions().setTagDefinitions(given);

    auto const stored = current();
    EXPECT_THAT(names(stored), testing::ElementsAre("Ten", "Nine"));
    auto const events = recorder->take();
    ASSERT_THAT(kinds(events), testing::ElementsAre("list"));
    EXPECT_EQ(events[0].definitions, (std::vector<TagDefinition>{given[0], given[1]}));
    EXPECT_EQ(log.count("tag-definition-store: Tag id \"2_9\" is repeated"), 1u) << log.dump();
    EXPECT_EQ(fileText(), expectedFile(stored));
    EXPECT_TRUE(fileText().starts_with("[\n    {\n        \"")) << fileText();
    EXPECT_EQ(definitions().getTagDefinitionById("2_9"), std::optional(given[0]));
    EXPECT_EQ(definitions().getTagDefinitionById("2_8"), std::nullopt);

    definitions().setTagDefinitions({});
    EXPECT_TRUE(current().empty());
    EXPECT_EQ(fileText(), "null\n");
    ASSERT_THAT(kinds(recorder->take()), testing::ElementsAre("list"));
}

TEST_F(TagDefinitionStoreTest, SingleChangesAnnounceTheListBeforeTheChange) {
    definitions().setTagDefinitions({definition("2_1", "Level")});
    current();
    recorder->take();

    auto const created = definitions().createTagDefinition(definition("2_1", "Flow"));
    EXPECT_TRUE(isUuidV4(created.id)) << created.id;
    EXPECT_EQ(created.name, "Flow");
    auto events = recorder->take();
    ASSERT_THAT(kinds(events), testing::ElementsAre("list", "created"));
    EXPECT_EQ(events[0].definitions, current());
    EXPECT_EQ(events[1].definitions, std::vector{created});
    EXPECT_EQ(definitions().getTagDefinitionById("2_1")->name, "Level");
    EXPECT_EQ(fileText(), expectedFile(current()));

    auto changed = created;
    changed.arraySize = 4;
    definitions().updateTagDefinition(changed);
    EXPECT_EQ(definitions().getTagDefinitionById(created.id), changed);
    events = recorder->take();
    ASSERT_THAT(kinds(events), testing::ElementsAre("list", "updated"));
    EXPECT_EQ(events[1].definitions, std::vector{changed});
    EXPECT_EQ(fileText(), expectedFile(current()));

    // Unknown ids change nothing: no event, no file written.
    fs::remove(runtimeFile);
    definitions().updateTagDefinition(definition("2_7", "Ghost"));
    definitions().removeTagDefinition("2_7");
    EXPECT_EQ(current().size(), 2u);
    EXPECT_TRUE(recorder->take().empty());
    EXPECT_FALSE(fs::exists(runtimeFile));

    definitions().removeTagDefinition(created.id);
    definitions().removeTagDefinition("2_1");
    EXPECT_TRUE(current().empty());
    events = recorder->take();
    ASSERT_THAT(kinds(events), testing::ElementsAre("list", "removed", "list", "removed"));
    EXPECT_EQ(events[1].definitions, std::vector{changed});
    EXPECT_EQ(fileText(), "null\n");
}

// Every subscriber indexes the list by id (the operator server, the tag
// editor, the script engine, the data logger): each list the store announces
// carries the order it made once, the first of a repeated id counting, which
// their indexes take instead of sorting a hundred thousand definitions again
// on their loops.
TEST_F(TagDefinitionStoreTest, EveryAnnouncedListCarriesItsOrderById) {
    TagDefinition created;
    struct Change {
        char const* what;
        std::function<void()> make;
    };
    std::vector<Change> const changes{
        {"the project's list",
         [&] {
             definitions().setTagDefinitions({definition("2_9", "Nine"), definition("2_10", "Ten"),
                                              definition("2_9", "NineAgain"), definition("1_1", "One")});
         }},
        {"a create", [&] { created = definitions().createTagDefinition(definition("", "Flow")); }},
        {"several created",
         [&] {
             definitions().createTagDefinitions({definition("", "A"), definition("", "B"), definition("", "C")});
         }},
        {"an update",
         [&] {
             auto changed = created;
             changed.arraySize = 3;
             definitions().updateTagDefinition(changed);
         }},
        {"a remove", [&] { definitions().removeTagDefinition("2_10"); }},
    };
    for (auto const& change : changes) {
        change.make();
        auto const inForce = current();
        auto const lists = recorder->takeLists();
        ASSERT_EQ(lists.size(), 1u) << change.what;
        auto const order = SharedList<TagDefinition>(lists[0]).order();
        ASSERT_TRUE(order) << change.what;
        std::vector<TagDefinition> ordered;
        for (auto const* definition : *order) ordered.push_back(*definition);
        EXPECT_EQ(ordered, inForce) << change.what;
        std::vector<TagDefinition const*> indexed;
        for (auto const& [id, definition] : TagDefinitionIndex(lists[0])) indexed.push_back(&definition);
        EXPECT_EQ(indexed, *order) << change.what;
    }
}

TEST_F(TagDefinitionStoreTest, CreatingSeveralAnnouncesEachThenTheListOnce) {
    definitions().setTagDefinitions({});
    current();
    recorder->take();
    auto const created =
        definitions().createTagDefinitions({definition("x", "A"), definition("x", "B"), definition("x", "C")});
    ASSERT_THAT(names(created), testing::ElementsAre("A", "B", "C"));
    std::set<std::string> ids;
    for (auto const& d : created) {
        EXPECT_TRUE(isUuidV4(d.id)) << d.id;
        ids.insert(d.id);
    }
    EXPECT_EQ(ids.size(), 3u);
    auto const events = recorder->take();
    ASSERT_THAT(kinds(events), testing::ElementsAre("created", "created", "created", "list"));
    EXPECT_EQ(events[2].definitions, std::vector{created[2]});
    EXPECT_EQ(fileText(), expectedFile(current()));

    fs::remove(runtimeFile);
    EXPECT_TRUE(definitions().createTagDefinitions({}).empty());
    EXPECT_THAT(kinds(recorder->take()), testing::ElementsAre("list"));
    EXPECT_EQ(fileText(), expectedFile(current()));
}

// A project switch names the new project before it stops the store: a change
// still queued then belongs to the project the store was started for, and
// must not land in the new project's file.
// The runtime file is written a record at a time; it must stay the text the
// JSON library writes for the whole list, for every kind of member and for a
// list longer than the writer's buffer.
TEST_F(TagDefinitionStoreTest, ALargeRuntimeFileIsTheLibrarysIndentedText) {
    std::vector<TagDefinition> given;
    for (int i = 0; i < 600; ++i) {
        auto d = definition("2_" + std::to_string(i), "Tag " + std::to_string(i) + " \"line\"\nnext \u00e4\t");
        d.arraySize = static_cast<std::uint32_t>(i % 3);
        d.driver = i % 2 ? "driver-modbus" : "Merker";
        if (i % 2) d.driverParameters = {{"Address", std::to_string(i)}, {"Connection", "Load"}, {"Empty", ""}};
        if (i % 3 == 0) {
            d.type = TagType::String;
            d.defaultValue = TagValue{std::string("text\n")};
            d.stringValue = TagDefinitionStringValues{0, 80};
        } else {
            d.numericValue = TagDefinitionNumericValues{-1.5, 100, 0, 27648, 2};
        }
        d.local = i % 5 == 0;
        given.push_back(std::move(d));
    }
    definitions().setTagDefinitions(given);

    auto const stored = current();
    ASSERT_EQ(stored.size(), given.size());
    auto const text = fileText();
    EXPECT_GT(text.size(), 256u * 1024u);
    EXPECT_EQ(text, expectedFile(stored));
}

TEST_F(TagDefinitionStoreTest, TheRuntimeFileStaysInTheProjectCurrentAtTheStart) {
    auto const projects = home.path() / ".local/ostrel-iot/projects";
    definitions().setTagDefinitions({definition("2_1", "Level")});
    Testing::writeTextFile(projects / "projects.json", R"(["Plant", "Other"])");
    definitions().updateTagDefinition(definition("2_1", "LevelChanged"));
    auto const before = current();
    EXPECT_EQ(fileText(), expectedFile(before));
    EXPECT_FALSE(fs::exists(projects / "Plant/TagsRuntime.json"));

    store->stop();
    store->start({});
    definitions().setTagDefinitions({definition("2_7", "Flow")});
    auto const after = current();
    EXPECT_EQ(Testing::readTextFile(projects / "Plant/TagsRuntime.json"), expectedFile(after));
    EXPECT_EQ(fileText(), expectedFile(before));
}

// A project folder that is a link to elsewhere is no project of ours: the
// file goes where the next usable project ("default" here) keeps it.
TEST_F(TagDefinitionStoreTest, TheRuntimeFileNeverGoesThroughAProjectLinkLeadingOutside) {
    Testing::TempDirectory outside;
    auto const projects = home.path() / ".local/ostrel-iot/projects";
    fs::create_directories(projects);
    fs::create_directory_symlink(outside.path(), projects / "Plant");
    Testing::writeTextFile(projects / "projects.json", R"(["Plant"])");

    definitions().setTagDefinitions({definition("2_1", "Level")});
    current();
    EXPECT_FALSE(fs::exists(outside / "TagsRuntime.json"));
    EXPECT_TRUE(fs::exists(projects / "default/TagsRuntime.json"));
}

// A disk that fails keeps neither the project's list nor the store's thread
// from going on; a change that cannot be saved is not made, and its caller
// learns of the failure.
TEST_F(TagDefinitionStoreTest, AFailingWriteIsReportedAndTheStoreGoesOn) {
    Testing::LogCapture log;
    Testing::writeTextFile(home.path() / ".local/ostrel-iot/projects/default", "not a folder");

    definitions().setTagDefinitions({definition("2_1", "Level")});
    EXPECT_THAT(names(current()), testing::ElementsAre("Level"));
    EXPECT_TRUE(log.contains("tag-definition-store: Couldn't write the file of a change: filesystem error"))
        << log.dump();
    EXPECT_THAT(kinds(recorder->take()), testing::ElementsAre("list"));

    EXPECT_THROW(definitions().createTagDefinition(definition("", "Flow")), std::runtime_error);
    EXPECT_THROW(definitions().updateTagDefinition(definition("2_1", "LevelChanged")), std::runtime_error);
    EXPECT_THROW(definitions().removeTagDefinition("2_1"), std::runtime_error);
    EXPECT_THAT(names(current()), testing::ElementsAre("Level"));
    EXPECT_TRUE(recorder->take().empty());
}

TEST(TagDefinitionStoreService, OperationsWaitUpToTenSecondsForTheStart) {
    Testing::TempHome home;
    auto late = TagDefinitionStore::Service::create();
    auto never = TagDefinitionStore::Service::create();
    auto lateStore = std::dynamic_pointer_cast<ITagDefinitionService>(late);
    auto neverStore = std::dynamic_pointer_cast<ITagDefinitionService>(never);

    Testing::LogCapture log;
    auto const begin = Clock::now();
    auto lateCreate =
        std::async(std::launch::async, [&] { return lateStore->createTagDefinition(definition("", "A")); });
    auto neverSet = std::async(std::launch::async, [&] { neverStore->setTagDefinitions({}); });
    std::this_thread::sleep_for(1s);
    late->start({});

    // Started, the late store still waits for a project's list; none comes,
    // and after the wait the change is made against what it holds.
    EXPECT_EQ(lateCreate.get().name, "A");
    EXPECT_GE(Clock::now() - begin, 10500ms);
    EXPECT_TRUE(
        log.contains("tag-definition-store: No tag definitions of the project after 10 s; changes go on "
                     "without them"))
        << log.dump();
    EXPECT_THAT([&] { neverSet.get(); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq("Service not started")));
    // Given up once, the next change does not wait again.
    auto const second = Clock::now();
    EXPECT_EQ(lateStore->createTagDefinition(definition("", "B")).name, "B");
    EXPECT_LT(Clock::now() - second, 5s);
    EXPECT_EQ(lateStore->getTagDefinitions().size(), 2u);
    late->stop();
}

// The host hands the project's list after it has started every service; the
// tag editor may create definitions before that. Each create waits for the
// list and lands on top of it: none is replaced by the list, and the runtime
// file is never written with the creates alone.
TEST_F(TagDefinitionStoreTest, CreatesBeforeTheProjectsListAreKeptOnTopOfIt) {
    constexpr int threads = 8;
    constexpr int each = 5;
    std::vector<TagDefinition> project;
    for (int i = 0; i < 50; ++i)
        project.push_back(definition("2_" + std::to_string(i), "Project " + std::to_string(i)));

    std::atomic<int> calling{0};
    std::vector<std::future<std::vector<TagDefinition>>> creators;
    for (int t = 0; t < threads; ++t) {
        creators.push_back(std::async(std::launch::async, [&, t] {
            std::vector<TagDefinition> created;
            ++calling;
            for (int i = 0; i < each; ++i) {
                auto name = "Editor " + std::to_string(t) + "." + std::to_string(i);
                created.push_back(i % 2 ? definitions().createTagDefinitions({definition("", name)}).at(0)
                                        : definitions().createTagDefinition(definition("", name)));
            }
            return created;
        }));
    }
    ASSERT_TRUE(Testing::eventually([&] { return calling == threads; }));
    EXPECT_FALSE(fs::exists(runtimeFile)) << "written before the project's list came:\n" << fileText();
    definitions().setTagDefinitions(project);

    std::set<std::string> expected;
    for (auto const& d : project) expected.insert(d.name);
    for (auto& creator : creators) {
        for (auto const& d : creator.get()) expected.insert(d.name);
    }
    ASSERT_EQ(expected.size(), project.size() + threads * each);
    auto const stored = current();
    auto const storedNames = names(stored);
    EXPECT_EQ(std::set<std::string>(storedNames.begin(), storedNames.end()), expected);
    EXPECT_EQ(fileText(), expectedFile(stored));
}

// A caller on an event loop is told when the store takes changes instead of
// waiting: at once once the list of this start is in, when it arrives, and
// never when the store stops first (a change would reach a stopped store).
TEST_F(TagDefinitionStoreTest, ChangesHeldBackForTheProjectsListGoOnWhenItArrives) {
    auto& service = static_cast<TagDefinitionStore::Service&>(*store);
    std::atomic<int> ready{0};
    auto const whenReady = [&] { definitions().whenReadyForChanges([&] { ++ready; }); };
    whenReady();
    whenReady();
    EXPECT_EQ(service.changesHeldBack(), 2u);
    EXPECT_EQ(ready, 0);

    definitions().setTagDefinitions({definition("2_1", "Flow")});
    ASSERT_TRUE(Testing::eventually([&] { return ready == 2; }));
    EXPECT_EQ(service.changesHeldBack(), 0u);
    whenReady();
    EXPECT_EQ(ready, 3) << "the list is in: at once";

    store->stop();
    store->start({});
    whenReady();
    EXPECT_EQ(service.changesHeldBack(), 1u) << "a new start waits for its own list";
    store->stop();
    EXPECT_EQ(service.changesHeldBack(), 0u);
    EXPECT_EQ(ready, 3) << "dropped by the stop";
    whenReady();
    EXPECT_EQ(ready, 4) << "a stopped store holds nothing back";
}

namespace {

TagDefinition sized(std::string id, std::uint32_t arraySize) {
    auto d = definition(id, "Tag " + id);
    d.arraySize = arraySize;
    return d;
}

}  // namespace

// A project's definitions past the bounds are left out with a line naming
// each; the tag editor's are refused. Here the elements of all tags are
// bounded at 10 ("maxTagElements").
TEST_F(TagDefinitionStoreTest, DefinitionsPastTheBoundsAreLeftOutOrRefused) {
    EXPECT_EQ(store->defaultConfig().at("maxTagElements").get<double>(), 1'000'000);
    store->stop();
    store->start({{"maxTagElements", 10}});
    Testing::LogCapture log;

    // 4 + 5 + 1 = 10 elements fit; the tag of 65,537 and the one that would
    // make 11 stay out.
    auto longText = definition("text", "Long text");
    longText.type = TagType::String;
    longText.stringValue = TagDefinitionStringValues{0, 65'537};
    definitions().setTagDefinitions(
        {sized("a", 4), sized("huge", 65'537), longText, sized("b", 5), sized("c", 2), sized("d", 0)});
    EXPECT_THAT(names(current()), testing::ElementsAre("Tag a", "Tag b", "Tag d"));
    EXPECT_TRUE(log.contains(R"(tag-definition-store: Tag "Tag huge" (id "huge") is left out: array size 65537 )"
                             "is above 65536"))
        << log.dump();
    EXPECT_TRUE(log.contains(R"(tag-definition-store: Tag "Long text" (id "text") is left out: text length 65537 )"
                             R"(("maxLength") is above 65536)"))
        << log.dump();
    EXPECT_TRUE(log.contains(R"(tag-definition-store: Tag "Tag c" (id "c") is left out: the tags before it hold 9 )"
                             "elements, and all tags together at most 10"))
        << log.dump();
    // Left out, not deleted: in the file after the tags in force.
    EXPECT_LT(fileText().find("\"Tag d\""), fileText().find("\"Tag c\""));
    EXPECT_NE(fileText().find("\"Tag c\""), std::string::npos);

    struct Create {
        char const* what;
        std::vector<TagDefinition> list;
    };
    Create const refused[] = {
        {"one element more than the bound", {sized("e", 1)}},
        {"an array of 65,537", {sized("f", 65'537)}},
        {"a list with one tag past the bounds", {sized("g", 0), sized("h", 4'294'967'295u)}},
        {"a text of 65,537 bytes", {longText}},
    };
    for (auto const& create : refused) {
        if (create.list.size() == 1) {
            EXPECT_THROW(definitions().createTagDefinition(create.list.front()), std::exception) << create.what;
        }
        EXPECT_THROW(definitions().createTagDefinitions(create.list), std::exception) << create.what;
    }
    EXPECT_EQ(current().size(), 3u);

    // A change that would pass the bound is refused; one within it is made.
    recorder->take();
    try {
        definitions().updateTagDefinition(sized("d", 3));
        ADD_FAILURE() << "a refused change returned as if made";
    } catch (std::invalid_argument const& error) {
        EXPECT_THAT(error.what(), testing::HasSubstr("refused: the tags would hold more than 10 elements"));
    }
    definitions().updateTagDefinition(sized("a", 2));
    auto const after = current();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].arraySize, 2u);
    EXPECT_EQ(after[2].arraySize, 0u);
    EXPECT_TRUE(log.contains(R"(tag-definition-store: Change of tag "Tag d" (id "d") refused: the tags would hold )"
                             "more than 10 elements"))
        << log.dump();
    // Now 2 + 5 + 1 = 8: two more elements fit, and no third.
    EXPECT_EQ(definitions().createTagDefinition(sized("x", 2)).arraySize, 2u);
    EXPECT_THROW(definitions().createTagDefinition(sized("y", 0)), std::exception);
}

// A tag the bounds leave out belongs to the project all the same: the
// runtime file, which every change from the tag editor rewrites and which
// wins over the project's at every later start, keeps it after the tags in
// force (the next start admits in the file's order, so those stay in
// force), and a start whose bound admits it takes it in.
TEST_F(TagDefinitionStoreTest, ATagLeftOutByTheBoundIsKeptAndTakenInOnceTheBoundAdmitsIt) {
    store->stop();
    store->start({{"maxTagElements", 6}});
    Testing::LogCapture log;
    definitions().setTagDefinitions({sized("b", 4), sized("a", 3)});
    EXPECT_THAT(names(current()), testing::ElementsAre("Tag b"));
    EXPECT_TRUE(log.contains(R"(tag-definition-store: Tag "Tag a" (id "a") is left out: the tags before it hold 4 )"
                             "elements, and all tags together at most 6 (\"maxTagElements\"); it stays in the "
                             "runtime file and is taken in by a start that admits it"))
        << log.dump();
    auto const created = definitions().createTagDefinition(sized("c", 1));
    definitions().updateTagDefinition(sized("b", 5));
    auto stored = [&] {
        std::vector<TagDefinition> list;
        for (auto const& element : nlohmann::json::parse(fileText())) {
            list.push_back(TagDefinitionConverter::fromJson(element));
        }
        return list;
    };
    auto inForce = std::vector<TagDefinition>{sized("b", 5), created};
    std::sort(inForce.begin(), inForce.end(), [](auto const& x, auto const& y) { return x.id < y.id; });
    auto expected = inForce;
    expected.push_back(sized("a", 3));
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(current(), inForce);

    // The next start reads the runtime file, as the host does.
    store->stop();
    store->start({{"maxTagElements", 6}});
    definitions().setTagDefinitions(stored());
    EXPECT_EQ(current(), inForce);
    EXPECT_EQ(stored(), expected);
    store->stop();
    store->start({{"maxTagElements", 9}});
    definitions().setTagDefinitions(stored());
    auto all = expected;
    std::sort(all.begin(), all.end(), [](auto const& x, auto const& y) { return x.id < y.id; });
    EXPECT_EQ(current(), all);
}

// The texts of a definition are bounded in bytes, each and over all tags: the
// process holds them several times. A project's definitions past them are
// left out with a line naming each, the tag editor's are refused.
TEST_F(TagDefinitionStoreTest, DefinitionTextsPastTheirBoundsAreLeftOutOrRefused) {
    Testing::LogCapture log;
    auto const longName = definition("long", std::string(1025, 'n'));
    // The largest texts a tag may have: 32 parameters of the largest.
    auto const widest = [](std::string id) {
        auto d = definition(id, "Tag " + id);
        std::map<std::string, std::string> parameters;
        for (char c = 'A'; parameters.size() < DefinitionBounds::MAX_DRIVER_PARAMETERS; ++c) {
            parameters[std::string(DefinitionBounds::MAX_DRIVER_PARAMETER_NAME_BYTES, c)] =
                std::string(DefinitionBounds::MAX_DRIVER_PARAMETER_VALUE_BYTES, 'v');
        }
        d.driverParameters = parameters;
        return d;
    };
    auto const fitting = DefinitionBounds::MAX_ALL_TEXT_BYTES / DefinitionBounds::textBytes(widest("100"));
    std::vector<TagDefinition> list{longName};
    for (std::size_t i = 0; i <= fitting; ++i) list.push_back(widest(std::to_string(100 + i)));
    definitions().setTagDefinitions(list);

    EXPECT_EQ(current().size(), fitting);
    EXPECT_TRUE(log.contains(R"((id "long") is left out: "name" takes 1025 bytes, at most 1024)")) << log.dump();
    EXPECT_TRUE(log.contains("(id \"" + std::to_string(100 + fitting) +
                             "\") is left out: its names, id and driver parameters take"))
        << log.dump();
    EXPECT_THROW(definitions().createTagDefinition(longName), std::exception);
    EXPECT_THROW(definitions().createTagDefinition(widest("new")), std::exception);
    EXPECT_EQ(current().size(), fitting);
}

// A list of many definitions created at once is announced in steps: work
// that reaches the store's loop while its single changes go out is served
// between two steps, not after the last one. Each change is answered only
// once its subscribers have it, the list too (a client writes the tag it
// has just created), and answers keep the order of the changes.
TEST_F(TagDefinitionStoreTest, AManyCreatedListIsAnnouncedInStepsWithOtherWorkBetween) {
    definitions().setTagDefinitions({definition("known", "Known")});
    current();
    recorder->take();
    auto const writer = static_cast<TagDefinitionStore::Service&>(*store).fileWriter();
    ASSERT_TRUE(writer);
    constexpr std::size_t count = 4 * TagDefinitionStore::TagDefinitionStore::DETAILS_PER_STEP;
    std::atomic<std::size_t> details{0};
    std::mutex mutex;
    std::vector<std::string> answered;
    std::size_t createdWhenAnswered = 0;
    std::size_t listsWhenAnswered = 0;
    std::size_t updatesWhenProbeAnswered = 0;
    std::promise<void> probeDone;
    std::promise<bool> probeSavedBeforeTheLastStep;
    // A change of the known definition, queued on the store's loop at the
    // first single change; at the last one, the writer is asked whether it
    // has saved it already, which it has only when the loop took the change
    // between two steps.
    recorder->onDetail = [&, probing = true]() mutable {
        if (++details == count) {
            writer->callInContextReturn<bool>([] { return true; });
            probeSavedBeforeTheLastStep.set_value(Testing::readTextFile(runtimeFile).find("\"Probed\"") !=
                                                  std::string::npos);
        }
        if (!std::exchange(probing, false)) return;
        definitions().changeTagDefinitions({TagDefinitionEdit::Kind::Update, {definition("known", "Probed")}, {}},
                                           [&](TagDefinitionChangeResult const&) {
                                               {
                                                   std::lock_guard lock(mutex);
                                                   answered.push_back("probe");
                                                   updatesWhenProbeAnswered = recorder->count("updated");
                                               }
                                               probeDone.set_value();
                                           });
    };
    std::promise<std::vector<TagDefinition>> createAnswer;
    definitions().changeTagDefinitions(
        {TagDefinitionEdit::Kind::CreateSeveral, std::vector(count, definition("", "Many")), {}},
        [&](TagDefinitionChangeResult result) {
            {
                std::lock_guard lock(mutex);
                answered.push_back("create");
                createdWhenAnswered = recorder->count("created");
                listsWhenAnswered = recorder->count("list");
            }
            createAnswer.set_value(createdCopies(std::move(result)));
        });
    auto const created = createAnswer.get_future().get();
    ASSERT_EQ(created.size(), count);
    EXPECT_TRUE(probeSavedBeforeTheLastStep.get_future().get());
    probeDone.get_future().get();
    recorder->onDetail = nullptr;
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(answered, (std::vector<std::string>{"create", "probe"}));
        EXPECT_EQ(createdWhenAnswered, count);
        EXPECT_EQ(listsWhenAnswered, 1u);
        EXPECT_EQ(updatesWhenProbeAnswered, 1u);
    }
    // The list once, after the last single change; the probe's after it.
    auto const events = recorder->take();
    ASSERT_EQ(events.size(), count + 3);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(events[i].kind, "created");
        EXPECT_EQ(events[i].definitions.at(0).id, created[i].id);
    }
    EXPECT_EQ(events[count].kind, "list");
    EXPECT_EQ(events[count].definitions.size(), count + 1);
    EXPECT_EQ(kinds({events[count + 1], events[count + 2]}), (std::vector<std::string>{"list", "updated"}));
    auto const file = fileText();
    std::size_t saved = 0;
    for (auto at = file.find("\"Many\""); at != std::string::npos; at = file.find("\"Many\"", at + 1)) ++saved;
    EXPECT_EQ(saved, count);
    EXPECT_EQ(current().size(), count + 1);
}

// A subscriber that raises while a change is announced (out of memory, a
// driver's own fault on the store's thread) costs that announcement alone:
// the change stays saved and answered, and every later change still reaches
// every subscriber.
TEST_F(TagDefinitionStoreTest, ASubscriberThatFailsOnceCostsOnlyThatAnnouncement) {
    definitions().setTagDefinitions({});
    current();
    recorder->take();
    Testing::LogCapture log;
    recorder->onDetail = [failing = true]() mutable {
        if (std::exchange(failing, false)) throw std::runtime_error("out of memory");
    };
    auto const first = definitions().createTagDefinition(definition("", "First"));
    EXPECT_EQ(kinds(recorder->take()), (std::vector<std::string>{"list", "created"}));
    EXPECT_TRUE(log.contains("tag-definition-store: The announcement of a change failed: out of memory")) << log.dump();

    auto renamed = first;
    renamed.name = "Renamed";
    definitions().updateTagDefinition(renamed);
    definitions().createTagDefinitions({definition("", "A"), definition("", "B")});
    auto const events = recorder->take();
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"list", "updated", "created", "created", "list"}));
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1].definitions.at(0).name, "Renamed");
    EXPECT_EQ(events.back().definitions.size(), 3u);
    recorder->onDetail = nullptr;
}
