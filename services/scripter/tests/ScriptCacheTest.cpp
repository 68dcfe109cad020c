// The script cache with the real tag cache service behind the real broker:
// per-scope tag values for scripts, their writes, and the scopes' lifecycle.
#include "ScriptCache.hpp"
#include "ScriptContext.hpp"
#include "TaskPool.hpp"

#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/WriteOrderBounds.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ScriptTestSupport.hpp"
#include "ostrel/testing/TagDefinitions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>

using namespace OstrelIot;
using namespace OstrelIot::Scripter;
using OstrelIot::Testing::tagDefinition;

namespace {

// A task script of the project that uses the tag 2_1_0, with the body of
// its ___program.
std::string taskUsingTag2(std::string const& program) {
    return "let tags = {};\n"
           "export function ___constructor() {}\n"
           "export function ___getUsedTags() { return { '2_1_0': null }; }\n"
           "export function ___setUsedTags(current) { tags = current; }\n"
           "export function ___getUsedVars() { return {}; }\n"
           "export function ___resetScriptValues() {}\n"
           "export function ___program() { " +
           program + " }\n";
}

class ScriptCacheTest : public SystemService::Testing::BrokerTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(project / "scripter");
        OstrelIot::Testing::writeTextFile(project / "scripter" / "Count.js",
                                          taskUsingTag2("tags['2_1_0'] = (tags['2_1_0'] || 0) + 1;"));
        load({tagCache});
        tagCache->start({});
        define();
        onLoop([this] {
            cache = makeCache();
            cache->onTagDefinitionsUpdated(makeTagDefinitionList(definitions));
        });
    }
    // On the loop.
    std::shared_ptr<ScriptCache> makeCache() {
        auto pictures = std::make_shared<PictureNamesJson>();
        auto projectHelper = std::make_shared<Scripter::Testing::FixedProjectHelper>(project);
        auto context = std::make_shared<ScriptContext>(
            projectHelper, std::make_shared<FileHandling>(), pictures,
            std::make_unique<ScriptSystemFunctions>(broker->getScripterUpdateHandler(), pictures));
        return std::make_shared<ScriptCache>(broker, ConfigurationMap{}, projectHelper, loop,
                                             std::make_unique<TaskPool>(context));
    }
    void TearDown() override {
        onLoop([this] { cache.reset(); });
        loop->stop();
        tagCache->stop();
    }

    void define() {
        broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(definitions);
        onLoop([this] {
            if (cache) cache->onTagDefinitionsUpdated(makeTagDefinitionList(definitions));
        });
    }
    template <class Fn>
    void onLoop(Fn fn) {
        loop->callInContextReturn<bool>([&fn] {
            fn();
            return true;
        });
    }
    TagValue stored(std::string const& id) {
        for (auto const& tag : broker->getTagCacheService()->readAll(std::nullopt)) {
            if (tag.id == id) return tag.values.at(0).value;
        }
        return {};
    }

    OstrelIot::Testing::TempDirectory temp;
    std::filesystem::path project = temp.path() / "project";
    std::vector<TagDefinition> definitions{tagDefinition("1_1", "Flag", TagType::Boolean),
                                           tagDefinition("2_1", "Count", TagType::Numeric)};
    std::shared_ptr<IService> tagCache = TagCache::Service::create();
    std::shared_ptr<ServiceAsioHandler> loop = std::make_shared<ServiceAsioHandler>(ServiceName{"scripter"});
    std::shared_ptr<ScriptCache> cache;
};

TEST_F(ScriptCacheTest, ScopesFillOnceAndADefinitionEventKeepsOnlyTheGlobalValues) {
    onLoop([this] {
        EXPECT_FALSE(cache->getTagValue("2_1_0", 0).hasValue);
        cache->registerTagIds({"1_1_0", "2_1_0"}, 4);
        // The session's snapshot also filled the global scope with the global tags.
        EXPECT_EQ(cache->tagValueCache().global.size(), 2u);
        EXPECT_TRUE(cache->setTagValue("2_1_0", 5.0, 4));
        // One shared object: the global scope sees the session's write at once.
        EXPECT_EQ(cache->getTagValue("2_1_0", 0), TagValue(5.0));
        EXPECT_THROW(cache->getTagValue("abc", 0), std::exception);
    });
    define();
    onLoop([this] {
        EXPECT_EQ(cache->tagValueCache().global.size(), 2u);
        EXPECT_EQ(cache->getTagValue("2_1_0", 0), TagValue(5.0));
        EXPECT_TRUE(cache->tagValueCache().sessions.empty());
        EXPECT_FALSE(cache->getTagValue("2_1_0", 4).hasValue);
    });
    EXPECT_EQ(stored("2_1"), TagValue(5.0));
}

// A scope holds what its scripts name, not the project: a script reading
// one value of a project with a long array costs that value. A tag named
// later is read then, also by a single read of an element.
TEST_F(ScriptCacheTest, AScopeReadsOnlyTheTagsItsScriptsName) {
    definitions.push_back(tagDefinition("2_8", "Long", TagType::Numeric, 65'536));
    definitions.push_back(tagDefinition("2_7", "Local", TagType::Numeric, 4, 0.5, true));
    define();
    broker->getTagService()->writeTag("2_1", 3.0, 0, std::nullopt);
    broker->getTagService()->writeTag("2_7", 9.0, 2, std::uint64_t{4});
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return stored("2_1") == TagValue(3.0); }));
    onLoop([this] {
        std::unordered_map<std::string, TagValue> values{{"2_1_0", {}}, {"2_7_2", {}}};
        cache->getTagValues(values, 4);
        EXPECT_EQ(values.at("2_1_0"), TagValue(3.0));
        EXPECT_EQ(values.at("2_7_2"), TagValue(9.0));
        auto const& held = cache->tagValueCache();
        EXPECT_EQ(held.global.size(), 1u) << "the long array was copied, which no script named";
        EXPECT_EQ(held.global.count("2_1"), 1u);
        EXPECT_TRUE(held.holdsLocal(4, "2_7"));
        cache->registerTagIds({"2_1_0"}, 0);
        EXPECT_EQ(held.global.size(), 1u);
        EXPECT_EQ(cache->getTagValue("2_8_65535", 0), TagValue(0.0)) << "read when named, at its default";
        EXPECT_EQ(held.global.count("2_8"), 1u);
    });
}

// A change of the tag editor is a new list of all definitions. The global
// scope is not read anew for it: the values of the tags that stay are kept,
// a tag that went or became session-local leaves, and a new tag is read
// from the tag cache when a script names it, then follows the batches.
TEST_F(ScriptCacheTest, ADefinitionListKeepsTheGlobalScopeAndReadsNewTagsWhenNamed) {
    auto const now = [] {
        return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    };
    auto const batch = [](std::vector<TagUpdate> updates) {
        return TagUpdateBatch(std::make_shared<std::vector<TagUpdate> const>(std::move(updates)));
    };
    onLoop([&] {
        cache->registerTagIds({"1_1_0", "2_1_0"}, 0);
        // Only here, not in the tag cache: a scope read anew would lose it.
        cache->onTagsUpdated(batch({{"2_1", "", std::nullopt, {{0, 8.0, now(), TagState::OK}}}}));
    });
    definitions.push_back(tagDefinition("2_2", "Level", TagType::Numeric));
    definitions.push_back(tagDefinition("2_3", "Trace", TagType::Numeric, 3));
    definitions[0].local = true;
    define();
    broker->getTagService()->writeTag("2_2", 6.0, 0, std::nullopt);
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return stored("2_2") == TagValue(6.0); }));
    onLoop([&] {
        EXPECT_EQ(cache->getTagValue("2_1_0", 0), TagValue(8.0));
        EXPECT_FALSE(cache->getTagValue("1_1_0", 0).hasValue);
        // Not named yet: a batch of it passes by.
        cache->onTagsUpdated(batch({{"2_3", "Trace", std::nullopt, {{1, 4.0, now(), TagState::OK}}}}));
        EXPECT_EQ(cache->tagValueCache().global.count("2_3"), 0u);
        EXPECT_EQ(cache->getTagValue("2_2_0", 0), TagValue(6.0));
        cache->onTagsUpdated(batch({
            {"2_2", "Level", std::nullopt, {{0, 7.0, now(), TagState::OK}}},
            {"9_9", "Unknown", std::nullopt, {{0, 1.0, now(), TagState::OK}}},
        }));
        EXPECT_EQ(cache->getTagValue("2_2_0", 0), TagValue(7.0));
        EXPECT_FALSE(cache->getTagValue("9_9_0", 0).hasValue);
        std::vector<std::string> ids;
        for (auto const& [id, tag] : cache->tagValueCache().global) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::string>{"2_1", "2_2"}));
    });
}

// The tag found at a batch position is tried first at that position of the
// next batch: batches in another order, and batches after the scopes were
// rebuilt, still reach the right tags.
TEST_F(ScriptCacheTest, UpdatesReachTheirTagsWhateverTheOrderOfTheBatches) {
    // Stamped now, as a driver stamps them: not older than the snapshot the
    // scope was just filled from.
    auto batch = [](std::vector<std::pair<std::string, TagValue>> const& values) {
        auto const now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
        auto updates = std::make_shared<std::vector<TagUpdate>>();
        for (auto const& [id, value] : values) {
            updates->push_back({id, "", std::nullopt, {{0, value, now, TagState::OK}}});
        }
        return TagUpdateBatch(std::move(updates));
    };
    onLoop([&] {
        cache->registerTagIds({"1_1_0", "2_1_0"}, 0);
        cache->onTagsUpdated(batch({{"1_1", true}, {"2_1", 1.0}}));
        cache->onTagsUpdated(batch({{"2_1", 2.0}, {"1_1", false}}));
        EXPECT_EQ(cache->getTagValue("2_1_0", 0), TagValue(2.0));
        EXPECT_EQ(cache->getTagValue("1_1_0", 0), TagValue(false));
    });
    define();
    onLoop([&] {
        cache->registerTagIds({"1_1_0", "2_1_0"}, 0);
        cache->onTagsUpdated(batch({{"1_1", true}, {"2_1", 3.0}}));
        EXPECT_EQ(cache->getTagValue("2_1_0", 0), TagValue(3.0));
        EXPECT_EQ(cache->getTagValue("1_1_0", 0), TagValue(true));
    });
}

// A scope filled from a snapshot is newer than the batches published before
// and still waiting behind the filling: a script must not read their older
// values afterwards. A batch after them is taken as it is.
TEST_F(ScriptCacheTest, BatchesQueuedBeforeTheSnapshotDoNotUndoIt) {
    auto const count = [](double value, std::int64_t millis) {
        return std::make_shared<std::vector<TagUpdate> const>(std::vector<TagUpdate>{
            {"2_1", "Count", std::nullopt, {{0, value, TimePoint{std::chrono::milliseconds(millis)}, TagState::OK}}}});
    };
    broker->getTagUpdatedHandler()->tagsUpdated(count(95, 3000));
    ASSERT_EQ(stored("2_1"), TagValue(95.0));
    // The loop is held until the filling and the older batch are queued.
    std::promise<void> open;
    loop->callInContext([gate = open.get_future().share()] { gate.wait(); });
    loop->callInContext([this] { cache->registerTagIds({"2_1_0"}, 0); });
    auto const older = count(20, 2000);
    loop->callInContext([this, older] { cache->onTagsUpdated(older); });
    open.set_value();
    onLoop([this] { EXPECT_EQ(cache->getTagValue("2_1_0", 0), TagValue(95.0)); });

    auto const after = count(40, 2000);
    onLoop([this, after] { cache->onTagsUpdated(after); });
    onLoop([this] { EXPECT_EQ(cache->getTagValue("2_1_0", 0), TagValue(40.0)); });
}

// Sessions that run scripts keep of a long local array only the elements
// they wrote, as the tag cache does; what all of them keep has a budget,
// and a script's write past it is refused with a line and reaches nobody.
TEST_F(ScriptCacheTest, SessionScopesHoldTheirOwnLocalElementsWithinABudget) {
    definitions.push_back(tagDefinition("2_9", "Trace", TagType::Numeric, 65'536, 1.5, true));
    define();
    // What the tag cache holds for a session, once the writes queued before
    // have reached it (a global write after them is stored).
    auto const heldBySession = [this](std::uint32_t session, std::uint32_t index, double mark) {
        onLoop([&] { cache->setTagValue("2_1_0", mark, 0); });
        EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return stored("2_1") == TagValue(mark); }));
        for (auto const& tag : broker->getTagCacheService()->readAll(session)) {
            if (tag.id == "2_9") return tag.values.at(index).value;
        }
        return TagValue{};
    };
    // An element the session wrote before its first script ran is kept.
    broker->getTagService()->writeTag("2_9", 4.0, 3, std::uint64_t{5});
    EXPECT_EQ(heldBySession(5, 3, 1.0), TagValue(4.0));
    OstrelIot::Testing::LogCapture log;
    onLoop([&] {
        for (SessionId session = 1; session <= 100; ++session) {
            cache->registerTagIds({"2_9_0", "2_1_0"}, session);
            ASSERT_TRUE(cache->setTagValue("2_9_" + std::to_string(session * 100), 7.0, session)) << session;
        }
        // A whole copy per session would be 65,536 elements each: about 500 MB.
        EXPECT_LT(cache->tagValueCache().locals.bytes(), 100u * 1024);
        EXPECT_EQ(cache->getTagValue("2_9_500", 5), TagValue(7.0));
        EXPECT_EQ(cache->getTagValue("2_9_3", 5), TagValue(4.0));
        EXPECT_EQ(cache->getTagValue("2_9_499", 5), TagValue(1.5));
        EXPECT_EQ(cache->getTagValue("2_9_500", 6), TagValue(1.5));
        EXPECT_FALSE(cache->getTagValue("2_9_65536", 5).hasValue);
        // A session's value the tag cache publishes reaches that session only.
        auto const now = std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());
        cache->onTagsUpdated(std::make_shared<std::vector<TagUpdate> const>(
            std::vector<TagUpdate>{{"2_9", "Trace", 6u, {{9, 2.5, now, TagState::OK}}}}));
        EXPECT_EQ(cache->getTagValue("2_9_9", 6), TagValue(2.5));
        EXPECT_EQ(cache->getTagValue("2_9_9", 5), TagValue(1.5));

        cache->setLocalCopyBudget(cache->tagValueCache().locals.bytes());
        // A rewrite holds no more than before.
        EXPECT_TRUE(cache->setTagValue("2_9_500", 8.0, 5));
        EXPECT_FALSE(cache->setTagValue("2_9_501", 8.0, 5));
        EXPECT_EQ(cache->getTagValue("2_9_501", 5), TagValue(1.5));
    });
    EXPECT_TRUE(
        log.contains("scripter: write refused: tag \"2_9\" element 501 for session 5: the sessions' copies "
                     "of local tags hold"))
        << log.dump();
    EXPECT_EQ(heldBySession(5, 501, 2.0), TagValue(1.5));
    EXPECT_EQ(heldBySession(5, 500, 3.0), TagValue(8.0));
    // A closed session gives back what it held.
    onLoop([&] {
        auto const before = cache->tagValueCache().locals.bytes();
        cache->endSession(5);
        EXPECT_LT(cache->tagValueCache().locals.bytes(), before);
        EXPECT_FALSE(cache->getTagValue("2_9_500", 5).hasValue);
    });
}

TEST_F(ScriptCacheTest, WritesReachTheTagStoreConvertedForBooleanTags) {
    struct Case {
        TagValue written;
        TagValue sent;
    };
    Case const cases[] = {{0.5, true}, {-1.0, false}, {2.0, true}, {0.0, false}};
    for (auto const& c : cases) {
        onLoop([&] { cache->setTagValue("1_1_0", c.written, 0); });
        EXPECT_EQ(stored("1_1"), c.sent) << c.written.toString();
    }
}

// The host hands the task list while the project's tag definitions may still
// be on their way through the definition store to the tag cache and here: a
// startup script's write is kept all the same.
TEST_F(ScriptCacheTest, AStartupScriptsWriteIsKeptWhenTheTagDefinitionsComeAfterTheTaskList) {
    OstrelIot::Testing::writeTextFile(project / "scripter" / "Start.js", taskUsingTag2("tags['2_1_0'] = 4242;"));
    // A new start of both: neither has the tag definitions yet.
    onLoop([this] { cache.reset(); });
    tagCache->stop();
    tagCache->start({});
    TaskEntry start;
    start.name = "start";
    start.scriptname = "Start";
    start.condition = CONDITION_STARTUP;
    onLoop([this, &start] {
        cache = makeCache();
        cache->startNew();
        cache->setTaskDefinitions({TaskDefinition{500, {start}}});
    });

    define();
    EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return stored("2_1") == TagValue(4242.0); }))
        << stored("2_1").toString();
}

// A script's write the tag cache's queue could never take raises in the
// script (the natives turn the exception into the script's error), with the
// bound named, where it used to be dropped without a word; a write just
// within the bound is stored.
TEST_F(ScriptCacheTest, AWriteTheTagCacheCouldNeverQueueRaisesInTheScript) {
    definitions.push_back(tagDefinition("3_1", "Report", TagType::String, 0, std::string()));
    define();
    auto const perWrite =
        WriteOrderBounds::bytesOf(WriteTagRequest{"3_1", TagValue(std::string()), 0, std::nullopt, TagWriter::System});
    auto const fits = WriteOrderBounds::MAX_QUEUED_BYTES - perWrite;
    struct Case {
        std::string what;
        char letter;
        std::size_t bytes;
        bool raises;
    };
    for (auto const& c : std::vector<Case>{
             {"one byte past the bound", 'p', fits + 1, true},
             {"a text just within the bound", 'w', fits, false},
         }) {
        TagValue const text(std::string(c.bytes, c.letter));
        std::string raised;
        onLoop([&] {
            try {
                cache->setTagValues({{"3_1_0", text}}, GLOBAL_SESSION);
            } catch (std::length_error const& error) {
                raised = error.what();
            }
        });
        if (c.raises) {
            EXPECT_NE(raised.find(std::to_string(WriteOrderBounds::MAX_QUEUED_BYTES)), std::string::npos)
                << c.what << ": " << raised;
            EXPECT_TRUE(stored("3_1") == TagValue(std::string())) << c.what;
        } else {
            EXPECT_EQ(raised, "") << c.what;
            EXPECT_TRUE(stored("3_1") == text) << c.what;
        }
    }
}

TEST_F(ScriptCacheTest, AClosedSessionsTasksEndAndItsScopeIsDropped) {
    TaskEntry entry;
    entry.name = "count";
    entry.scriptname = "Count";
    entry.condition = 0;
    onLoop([&] { cache->startTask(entry, 7); });
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] {
        auto const value = stored("2_1");
        return value.isNumber() && value.get<double>() >= 1;
    }));
    onLoop([&] {
        EXPECT_EQ(cache->tagValueCache().sessions.count(7), 1u);
        cache->stopTasks(7);
        cache->endSession(7);
        EXPECT_EQ(cache->tagValueCache().sessions.count(7), 0u);
    });
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] {
        bool ended = false;
        onLoop([&] { ended = cache->taskPool().tasksOfCondition(0).empty(); });
        return ended;
    }));
}

}  // namespace
