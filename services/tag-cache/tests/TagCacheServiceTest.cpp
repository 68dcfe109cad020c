// The tag cache service on its real event loop, reached through the real broker.
#include "ostrel/tag-cache/Service.hpp"
#include "TagCache.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/LocalTagCopies.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/WriteOrderBounds.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/Sanitizers.hpp"
#include "ostrel/testing/TagDefinitions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace OstrelIot;
using namespace std::chrono_literals;
using OstrelIot::Testing::tagDefinition;
using SystemService::Testing::BrokerTest;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t millisNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Tag const& find(std::vector<Tag> const& tags, std::string const& id) {
    for (auto const& tag : tags) {
        if (tag.id == id) return tag;
    }
    throw std::out_of_range("no tag " + id);
}

std::vector<std::string> ids(std::vector<Tag> const& tags) {
    std::vector<std::string> result;
    for (auto const& tag : tags) result.push_back(tag.id);
    return result;
}

std::vector<TagState> states(Tag const& tag) {
    std::vector<TagState> result;
    for (auto const& element : tag.values) result.push_back(element.state);
    return result;
}

// A second receiver of value batches, as the operator web server is in the
// running system. It keeps every batch it is handed.
class BatchRecorder : public ServiceBase, public ITagUpdatedHandler {
public:
    void start(ConfigurationMap const&) override {}
    void stop() override {}
    bool started() const override { return true; }
    std::string serviceName() const override { return "batch-recorder"; }
    std::string moduleName() const override { return "Test"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override { return {}; }

    void tagsUpdated(TagUpdateBatch const& updates) override {
        std::lock_guard lock(mutex);
        batches.push_back(updates);
        arrived.notify_all();
    }
    std::vector<TagUpdateBatch> all() const {
        std::lock_guard lock(mutex);
        return batches;
    }
    void clear() {
        std::lock_guard lock(mutex);
        batches.clear();
    }
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, timeout, [&] { return batches.size() >= count; });
    }

private:
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<TagUpdateBatch> batches;
};

class TagCacheServiceTest : public BrokerTest {
protected:
    void SetUp() override {
        load({cache, recorder});
        cache->start({});
    }
    void TearDown() override { cache->stop(); }

    void define(std::vector<TagDefinition> const& definitions) {
        broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(definitions);
    }
    // A query runs behind everything queued before it, so once it returns the
    // cache has also made the publications of the earlier calls.
    std::vector<Tag> readAll(std::optional<std::uint32_t> session = std::nullopt) {
        return broker->getTagCacheService()->readAll(session);
    }
    void write(std::string const& id, TagValue const& value, std::uint64_t index = 0,
               std::optional<std::uint64_t> session = std::nullopt) {
        broker->getTagService()->writeTag(id, value, index, session);
    }
    // What the cache published since the last call.
    std::vector<TagUpdateBatch> published() {
        readAll();
        auto batches = recorder->all();
        recorder->clear();
        return batches;
    }

    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<BatchRecorder> recorder = std::make_shared<BatchRecorder>();
};

TimePoint at(std::int64_t millis) { return TimePoint{std::chrono::milliseconds(millis)}; }

using OstrelIot::Testing::HEAP_FIGURES;

// A receiver loaded ahead of the cache. The first batch it is handed comes
// from the cache, on the cache's thread, while the cache is still publishing;
// right then it sends a batch of its own from another thread, so that the
// cache holds that batch before its own publication could come back to it.
class Interrupter : public BatchRecorder {
public:
    std::function<void()> interrupt;

    void tagsUpdated(TagUpdateBatch const& updates) override {
        if (auto once = std::exchange(interrupt, nullptr)) std::async(std::launch::async, once).get();
        BatchRecorder::tagsUpdated(updates);
    }
};

class TagCacheBehindAReceiverTest : public BrokerTest {
protected:
    void SetUp() override {
        load({interrupter, cache});
        cache->start({});
    }
    void TearDown() override { cache->stop(); }

    std::shared_ptr<Interrupter> interrupter = std::make_shared<Interrupter>();
    std::shared_ptr<IService> cache = TagCache::Service::create();
};

// A receiver that holds the cache's thread in the first batch of definitions
// it is handed (the one with tag "2_0"; the clock's come from elsewhere) until
// the test lets it go: what the cache is sent meanwhile waits.
class HoldingRecorder : public BatchRecorder {
public:
    void tagsUpdated(TagUpdateBatch const& updates) override {
        bool const defined =
            std::any_of(updates->begin(), updates->end(), [](TagUpdate const& update) { return update.id == "2_0"; });
        {
            std::unique_lock lock(gateMutex);
            if (!held && defined) {
                held = true;
                changed.notify_all();
                changed.wait(lock, [&] { return open; });
            }
        }
        BatchRecorder::tagsUpdated(updates);
    }
    bool waitUntilHeld() {
        std::unique_lock lock(gateMutex);
        return changed.wait_for(lock, 10s, [&] { return held; });
    }
    void letGo() {
        std::lock_guard lock(gateMutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex gateMutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;
};

class TagCacheHeldTest : public BrokerTest {
protected:
    void SetUp() override {
        load({cache, holder});
        cache->start({});
    }
    void TearDown() override {
        holder->letGo();
        cache->stop();
    }

    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<HoldingRecorder> holder = std::make_shared<HoldingRecorder>();
};

}  // namespace

// A storm of definition changes (every change a new list of all of them)
// while the cache's thread is held: the cache holds only the newest list it
// has not taken, not one per change, and takes that one once.
TEST_F(TagCacheHeldTest, DefinitionListsSentWhileTheCacheIsHeldWaitAsTheNewestOnly) {
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated({tagDefinition("2_0", "T0", TagType::Numeric)});
    ASSERT_TRUE(holder->waitUntilHeld());

    constexpr int CHANGES = 50;
    std::vector<TagDefinition> definitions;
    std::vector<std::weak_ptr<std::vector<TagDefinition> const>> sent;
    for (int i = 0; i < CHANGES; ++i) {
        definitions.push_back(tagDefinition("2_" + std::to_string(i), "T" + std::to_string(i), TagType::Numeric));
        auto const list = makeTagDefinitionList(definitions);
        sent.push_back(list);
        broker->getTagDefinitionsUpdatedHandler()->tagDefinitionListUpdated(list);
    }
    // The host's step of the events (on the system loop) has run.
    systemLoop->callInContextReturn<bool>([] { return true; });
    std::size_t held = 0;
    for (auto const& list : sent) held += list.expired() ? 0 : 1;
    EXPECT_EQ(held, 1u) << "lists of definitions held for the cache";
    EXPECT_FALSE(sent.back().expired()) << "the newest list is the one kept";

    holder->letGo();
    auto const tags = broker->getTagCacheService()->readAll(std::nullopt);
    EXPECT_EQ(tags.size(), static_cast<std::size_t>(CHANGES));
    // The first list's batch, then the newest list's: nothing in between.
    std::vector<std::size_t> sizes;
    for (auto const& batch : holder->all()) {
        if (batch->size() > 1 || (batch->size() == 1 && batch->front().id == "2_0")) sizes.push_back(batch->size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, CHANGES}));
}

// A driver that publishes long texts as fast as it can while the cache's
// thread is held (a long step, a slow machine): what waits for the cache
// stays within its bound on the heap, however many batches come, and once
// the cache goes on its table holds the newest value of every element.
// g++ 12 at -O2 and above, once std::variant's move is inlined into the
// loop below, reports the text alternative of a value made from a number as
// maybe uninitialised: the variant holds the number, and its move never
// reads the text. The warning comes from the standard library's header
// where it was inlined: it is silenced for this test alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(TagCacheHeldTest, ValuesSentWhileTheCacheIsHeldWaitWithinTheBoundAndTheNewestAreTaken) {
    constexpr std::size_t TEXT = 16 * 1024;
    constexpr std::size_t BATCHES = 4 * TagCache::BatchesWaiting::MAX_HELD_BYTES / TEXT;
    constexpr std::uint32_t NUMBERS = 64;
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated({
        tagDefinition("2_0", "T0", TagType::Numeric),
        tagDefinition("2_2", "Zones", TagType::Numeric, NUMBERS),
        tagDefinition("3_4", "Machine", TagType::String),
    });
    ASSERT_TRUE(holder->waitUntilHeld());

    auto const textOf = [](std::size_t i) { return std::string(TEXT, static_cast<char>('a' + i % 26)); };
    OstrelIot::Testing::MemoryPeak heap;
    for (std::size_t i = 1; i <= BATCHES; ++i) {
        std::vector<TagUpdate> updates{{"3_4", "", std::nullopt, {{0, textOf(i), at(i), TagState::OK}}}};
        TagUpdate zones{"2_2", "", std::nullopt, {}};
        for (std::uint32_t index = 0; index < NUMBERS; ++index) {
            zones.values.push_back({index, static_cast<double>(i), at(i), TagState::OK});
        }
        updates.push_back(std::move(zones));
        broker->getTagUpdatedHandler()->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(std::move(updates)));
        // The second receiver keeps what it is handed: not these.
        if (i % 64 == 0) {
            holder->clear();
            heap.sample();
        }
    }
    if (HEAP_FIGURES) {
        EXPECT_LT(heap.growth(), 2 * TagCache::BatchesWaiting::MAX_HELD_BYTES);
    }

    holder->letGo();
    auto const tags = broker->getTagCacheService()->read(std::nullopt, {"2_2", "3_4"});
    ASSERT_EQ(tags.size(), 2u);
    ASSERT_EQ(tags[0].values.size(), NUMBERS);
    for (auto const& element : tags[0].values) {
        EXPECT_EQ(element.value, TagValue{static_cast<double>(BATCHES)}) << element.index;
    }
    ASSERT_EQ(tags[1].values.size(), 1u);
    EXPECT_EQ(tags[1].values[0].value, TagValue{textOf(BATCHES)});
}
#pragma GCC diagnostic pop

TEST_F(TagCacheBehindAReceiverTest, ABatchArrivingWhileTheCachePublishesKeepsItsValues) {
    interrupter->interrupt = [this] {
        broker->getTagUpdatedHandler()->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(
            std::vector<TagUpdate>{{"2_1", "", std::nullopt, {{0, 8.0, at(1000), TagState::OK}}}}));
    };
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated({tagDefinition("2_1", "Speed", TagType::Numeric)});
    // Both batches have passed the interrupter: the cache holds its batch,
    // and the query below runs after it.
    ASSERT_TRUE(interrupter->waitForCount(2, 10s));

    auto const tags = broker->getTagCacheService()->readAll(std::nullopt);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].values, (std::vector<TagFieldValue>{{0, 8.0, at(1000), TagState::OK}}));
}

TEST_F(TagCacheServiceTest, DefinitionsMakeOneEntryPerGlobalTagAndAreAnnouncedInFull) {
    define({
        tagDefinition("2_1", "Level", TagType::Numeric, 0, 5.0),
        tagDefinition("3_2", "Recipe", TagType::String, 3, "none", false, "driver-modbus"),
        tagDefinition("2_1", "LevelAgain", TagType::Numeric, 9, 7.0),
        tagDefinition("1_3", "Selected", TagType::Boolean, 0, false, true),
    });
    auto const tags = readAll();

    ASSERT_THAT(ids(tags), testing::ElementsAre("2_1", "3_2"));
    auto const& level = find(tags, "2_1");
    EXPECT_EQ(level.name, "Level");
    ASSERT_EQ(level.values.size(), 1u);
    EXPECT_EQ(level.values[0].value, TagValue{5.0});
    EXPECT_EQ(level.values[0].state, TagState::OK);
    auto const& recipe = find(tags, "3_2");
    EXPECT_EQ(states(recipe), std::vector<TagState>(3, TagState::COMMUNICATION_ERROR));
    EXPECT_EQ(recipe.values[2].index, 2u);
    EXPECT_EQ(recipe.values[2].value, TagValue{"none"});

    auto const batches = published();
    ASSERT_EQ(batches.size(), 1u);
    std::vector<TagUpdate> expected;
    for (auto const& tag : tags) expected.push_back(TagHelper::tagToTagUpdate(tag));
    EXPECT_EQ(*batches[0], expected);

    // Every definitions event refreshes all subscribers, also an empty one.
    define({});
    EXPECT_TRUE(readAll().empty());
    auto const empty = published();
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty[0]->empty());
}

TEST_F(TagCacheServiceTest, AnEntryKeepsItsElementsWhenItsDefinitionGrows) {
    Testing::LogCapture log;
    define({tagDefinition("2_1", "Speed", TagType::Numeric, 1)});
    // Taken before the next: a list the cache has not taken yet gives way to
    // a newer one.
    readAll();
    define({tagDefinition("2_1", "Speed", TagType::Numeric, 4)});
    write("2_1", 3.0, 3);
    broker->getTagUpdatedHandler()->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(std::vector<TagUpdate>{
        {"2_1", "", std::nullopt, {{0, 8.0, at(1000), TagState::OK}, {3, 9.0, at(1000), TagState::OK}}},
        {"9_9", "", std::nullopt, {{0, 1.0, at(1000), TagState::OK}}},
    }));

    auto const tags = readAll();
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].values, (std::vector<TagFieldValue>{{0, 8.0, at(1000), TagState::OK}}));
    EXPECT_TRUE(log.containsExactly("tag-cache: write refused: tag \"2_1\" has 1 element(s), no element 3"))
        << log.dump();
}

// The host hands the services the project while its tag definitions are
// still on their way through the definition store: writes that come first
// (a startup script's) wait for the definitions, and a read meanwhile
// applies nothing.
TEST_F(TagCacheServiceTest, WritesBeforeTheFirstDefinitionsWaitForThem) {
    Testing::LogCapture log;
    write("2_1", 4242.0);
    write("3_1", std::string("SET-AT-START"));
    EXPECT_TRUE(readAll().empty());
    define({tagDefinition("2_1", "Setpoint", TagType::Numeric),
            tagDefinition("3_1", "Label", TagType::String, 0, std::string())});

    auto const tags = readAll();
    EXPECT_EQ(find(tags, "2_1").values.at(0).value, TagValue(4242.0));
    EXPECT_EQ(find(tags, "3_1").values.at(0).value, TagValue(std::string("SET-AT-START")));
    EXPECT_FALSE(log.contains("unknown tag")) << log.dump();
}

// Writers that each send a whole array of long texts at once, together past
// what the texts of the tags may hold (WriteOrderBounds::MAX_TAG_TEXT_BYTES):
// an order the cache took is stored whole and one it refused leaves its tag
// as it was. The room used to be asked element by element on the cache's
// thread after every writer was told its order was taken, and one tag kept
// part of its array.
TEST_F(TagCacheServiceTest, OrdersTogetherPastTheRoomOfTheTextsAreEachStoredWholeOrRefusedWhole) {
    constexpr std::uint32_t elements = 16;
    constexpr std::size_t writers = 20;
    std::string const text(std::size_t{64} * 1024, 't');
    static_assert(writers * elements * 64 * 1024 > WriteOrderBounds::MAX_TAG_TEXT_BYTES);
    // Made here, before the writers' threads log their refusals.
    Testing::LogCapture log;
    std::vector<TagDefinition> definitions;
    for (std::size_t i = 0; i < writers; ++i) {
        definitions.push_back(
            tagDefinition("3_" + std::to_string(i), "Texts", TagType::String, elements, std::string()));
    }
    define(definitions);
    ASSERT_EQ(readAll().size(), writers);
    std::vector<std::future<bool>> sent;
    for (std::size_t i = 0; i < writers; ++i) {
        sent.push_back(std::async(std::launch::async, [&, i] {
            std::vector<WriteTagRequest> order;
            for (std::uint32_t element = 0; element < elements; ++element) {
                // Each writer a session of its own, so that no writer's share
                // of the queue refuses it: the room of the texts may, or the
                // queue's whole bound while the cache's thread falls behind.
                order.push_back({"3_" + std::to_string(i), TagValue(text), element, i + 1, TagWriter::Client});
            }
            return broker->getTagService()->writeTags(order);
        }));
    }
    std::vector<bool> taken;
    for (auto& result : sent) taken.push_back(result.get());
    auto const tags = readAll();
    std::size_t stored = 0;
    for (std::size_t i = 0; i < writers; ++i) {
        auto const& values = find(tags, "3_" + std::to_string(i)).values;
        auto const written =
            static_cast<std::size_t>(std::count_if(values.begin(), values.end(), [&](TagFieldValue const& element) {
                return element.value == TagValue(text);
            }));
        EXPECT_EQ(written, taken[i] ? std::size_t{elements} : std::size_t{0})
            << "tag 3_" << i << (taken[i] ? ", taken," : ", refused,");
        stored += taken[i] ? 1 : 0;
    }
    EXPECT_GT(stored, 0u);
    EXPECT_LE(stored * elements * text.size(), WriteOrderBounds::MAX_TAG_TEXT_BYTES);
    // A refusal names its bound: the room of the texts, or, when the cache's
    // thread has not yet taken the orders before it (a slow machine), the
    // bytes of the writes waiting for it.
    if (stored < writers) {
        EXPECT_TRUE(log.contains("the order brings texts of 1048576 bytes") ||
                    log.contains("wait for the tag cache already"))
            << log.dump();
    }
}

// The sessions' copies of local tags have a budget (LocalTagCopies::BUDGET),
// whose room an order takes when it is queued. One session fills it with
// long texts, one order after another; then another session's order of a
// number and a long text is refused whole, where it used to be taken, its
// number stored and its text refused on the cache's thread. Once the first
// session ends, its room comes back and the same order is stored whole.
TEST_F(TagCacheServiceTest, AnOrderPastTheRoomOfTheSessionsCopiesIsRefusedWholeAndTakenOnceThereIsRoom) {
    constexpr std::uint32_t elements = 2048;
    std::string const text(60'000, 't');
    auto notes = tagDefinition("3_1", "Notes", TagType::String, elements, std::string(), true);
    notes.stringValue = TagDefinitionStringValues{0, DefinitionBounds::MAX_TEXT_LENGTH};
    define({tagDefinition("2_1", "Clicks", TagType::Numeric, 0, 0.0, true), notes});
    auto const tags = broker->getTagService();
    std::uint32_t filled = 0;
    for (;; ++filled) {
        ASSERT_LT(filled, elements) << "every element was taken: nothing bounds the copies";
        if (!tags->writeTags({{"3_1", TagValue(text), filled, 1, TagWriter::Client}})) break;
        readAll();  // after the write: its room comes back as the copies hold it
    }
    EXPECT_GT(filled, 0u);
    EXPECT_LE(filled * text.size(), LocalTagCopies::BUDGET);

    std::vector<WriteTagRequest> const order{{"2_1", TagValue(5.0), 0, 2, TagWriter::Client},
                                             {"3_1", TagValue(text), 0, 2, TagWriter::Client}};
    auto const stored = [&] {
        auto const session = readAll(2);
        return std::pair{find(session, "2_1").values.at(0).value, find(session, "3_1").values.at(0).value};
    };
    EXPECT_FALSE(tags->writeTags(order)) << "an order past the room was taken";
    EXPECT_EQ(stored(), std::pair(TagValue(0.0), TagValue(std::string()))) << "the refused order was applied in part";

    broker->getSessionClosedHandler()->onSessionClosed(1);
    readAll();
    EXPECT_TRUE(tags->writeTags(order)) << "the ended session's room did not come back";
    EXPECT_EQ(stored(), std::pair(TagValue(5.0), TagValue(text)));
}

// A driver's tag is the driver's to write (the table ignores such writes):
// an order of its texts takes none of the room of the cache's own texts and
// is never refused for it. It was, once the room was full, and the operator
// was answered "tag not written" while the driver had sent the value to its
// device. The cache's own tags still meet the room, alone or beside a
// driver's.
TEST_F(TagCacheServiceTest, ADriversTextsTakeNoneOfTheRoomOfTheCachesOwnTexts) {
    constexpr std::uint32_t elements = 512;
    std::string const text(60'000, 't');
    static_assert(elements * 60'000 > WriteOrderBounds::MAX_TAG_TEXT_BYTES);
    auto own = tagDefinition("3_1", "Texts", TagType::String, elements, std::string());
    own.stringValue = TagDefinitionStringValues{0, DefinitionBounds::MAX_TEXT_LENGTH};
    auto device = tagDefinition("3_2", "DeviceTexts", TagType::String, elements, std::string(), false, "driver-opcua");
    device.stringValue = own.stringValue;
    define({own, device, tagDefinition("2_1", "Probe", TagType::Numeric)});
    auto const tags = broker->getTagService();
    // A reading of one small tag comes after the writes before it: their
    // room is then what the table holds.
    auto const settled = [&] { broker->getTagCacheService()->read(std::nullopt, {"2_1"}); };
    std::uint32_t filled = 0;
    for (;; ++filled) {
        ASSERT_LT(filled, elements) << "nothing bounds the texts";
        if (!tags->writeTags({{"3_1", TagValue(text), filled, std::nullopt, TagWriter::System}})) break;
        settled();
    }
    EXPECT_GT(filled, 0u);
    std::vector<WriteTagRequest> deviceOrder;
    for (std::uint32_t element = 0; element < 16; ++element) {
        deviceOrder.push_back({"3_2", TagValue(text), element, 1, TagWriter::Client});
    }
    EXPECT_TRUE(tags->writeTags(deviceOrder)) << "a driver's order was refused for the room of the cache's texts";
    auto mixed = deviceOrder;
    mixed.push_back({"3_1", TagValue(text), filled, 1, TagWriter::Client});
    EXPECT_FALSE(tags->writeTags(mixed)) << "the cache's own text passed the room beside a driver's";
    settled();
    auto const values = find(readAll(), "3_1").values;
    EXPECT_EQ(values.at(filled).value, TagValue(std::string())) << "a refused write was applied";
}

TEST_F(TagCacheServiceTest, WritesOfInternalTagsArePublishedAndOthersRefused) {
    Testing::LogCapture log;
    define({
        tagDefinition("2_1", "Setpoint", TagType::Numeric, 2),
        tagDefinition("2_2", "DefaultNumericVariable", TagType::Numeric),
        tagDefinition("2_3", "Pressure", TagType::Numeric, 0, 0.0, false, "driver-modbus"),
    });
    published();
    auto const before = millisNow();

    write("2_2", 1.0);
    write("2_3", 1.0);
    write("2_1", "high");
    write("7_7", 1.0);
    EXPECT_TRUE(published().empty());
    EXPECT_TRUE(log.contains("tag-cache: write refused: unknown tag \"7_7\""));
    EXPECT_TRUE(log.contains("tag-cache: write refused: tag \"2_1\" takes Numeric values, not \"high\""));

    // A session id on a global tag is ignored: the global entry changes.
    write("2_1", 4.0, 1, 7);
    auto batches = published();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0]->size(), 1u);
    auto const& update = batches[0]->front();
    EXPECT_EQ(update.id, "2_1");
    EXPECT_EQ(update.name, "Setpoint");
    EXPECT_EQ(update.sessionId, std::nullopt);
    ASSERT_EQ(update.values.size(), 1u);
    EXPECT_EQ(update.values[0].index, 1u);
    EXPECT_EQ(update.values[0].value, TagValue{4.0});
    EXPECT_EQ(update.values[0].state, TagState::OK);
    EXPECT_GE(update.values[0].timestamp.time_since_epoch().count(), before);
    EXPECT_EQ(find(readAll(), "2_1").values[1], update.values[0]);

    // Several writes go out as one batch of the accepted ones.
    broker->getTagService()->writeTags({{"2_1", 1.0, 0, {}}, {"2_2", 2.0, 0, {}}, {"2_1", 3.0, 1, {}}});
    batches = published();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0]->size(), 2u);
    EXPECT_EQ((*batches[0])[1].values[0].value, TagValue{3.0});
}

TEST_F(TagCacheServiceTest, LocalTagsHaveOneCopyPerSession) {
    define({
        tagDefinition("2_1", "Level", TagType::Numeric),
        tagDefinition("3_2", "Operator", TagType::String, 0, "nobody", true),
    });
    published();

    write("3_2", "ann");  // no session: nowhere to put it
    EXPECT_TRUE(published().empty());

    write("3_2", "ann", 0, 7);
    auto const batches = published();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]->front().sessionId, std::optional<std::uint32_t>(7));
    EXPECT_EQ(batches[0]->front().values[0].value, TagValue{"ann"});

    EXPECT_THAT(ids(readAll()), testing::ElementsAre("2_1"));
    auto const session7 = readAll(7);
    ASSERT_THAT(ids(session7), testing::ElementsAre("2_1", "3_2"));
    EXPECT_EQ(session7[1].values[0].value, TagValue{"ann"});
    auto const session8 = readAll(8);
    ASSERT_THAT(ids(session8), testing::ElementsAre("2_1", "3_2"));
    EXPECT_EQ(session8[1].values[0].value, TagValue{"nobody"});

    broker->getSessionClosedHandler()->onSessionClosed(7);
    EXPECT_EQ(readAll(7)[1].values[0].value, TagValue{"nobody"});
}

// Other services react to a session's end on their own threads (the user
// management's logout writes the current-user variables for it, a script
// of the session may still run), and
// writes queued before the first definitions meet the end only once those
// come: either way a write of a local tag for an ended session makes no
// copy, which nothing would remove. A global tag still takes the write.
TEST_F(TagCacheServiceTest, AWriteForAnEndedSessionMakesNoCopyOfALocalTag) {
    std::vector<TagDefinition> const definitions{
        tagDefinition("2_1", "Level", TagType::Numeric),
        tagDefinition("3_2", "__CurrentUser_IsOnline", TagType::Boolean, 0, false, true),
    };
    for (bool const endBeforeDefinitions : {false, true}) {
        SCOPED_TRACE(endBeforeDefinitions ? "ended before the first definitions" : "ended after them");
        cache->stop();
        cache->start({});
        if (!endBeforeDefinitions) define(definitions);
        write("3_2", true, 0, 7);
        write("3_2", true, 0, 8);
        broker->getSessionClosedHandler()->onSessionClosed(7);
        write("3_2", true, 0, 7);  // a script's of the session, still running
        write("2_1", 5.0, 0, 7);
        if (endBeforeDefinitions) define(definitions);
        published();

        EXPECT_EQ(find(readAll(7), "3_2").values.at(0).value, TagValue(false)) << "session 7 holds a copy";
        EXPECT_EQ(find(readAll(8), "3_2").values.at(0).value, TagValue(true));
        EXPECT_EQ(find(readAll(), "2_1").values.at(0).value, TagValue(5.0));
        broker->getSessionClosedHandler()->onSessionClosed(8);
        published();
        write("3_2", true, 0, 8);
        for (auto const& batch : published()) {
            for (auto const& update : *batch) EXPECT_NE(update.id, "3_2") << "a copy for an ended session";
        }
    }
}

// A read of named tags answers after the writes queued before it, as
// readAll does: a caller that writes and reads sees its write.
TEST_F(TagCacheServiceTest, AReadOfNamedTagsComesAfterTheWritesBeforeIt) {
    define({
        tagDefinition("2_1", "Level", TagType::Numeric, 4),
        tagDefinition("2_2", "Flow", TagType::Numeric),
        tagDefinition("3_2", "Operator", TagType::String, 0, "nobody", true),
    });
    auto const cache = broker->getTagCacheService();
    for (int round = 1; round <= 50; ++round) {
        write("2_1", static_cast<double>(round), 3);
        write("3_2", "ann" + std::to_string(round), 0, 7);
        auto const tags = cache->read(7u, {"2_1", "3_2"});
        ASSERT_THAT(ids(tags), testing::ElementsAre("2_1", "3_2"));
        ASSERT_EQ(tags[0].values.at(3).value, TagValue{static_cast<double>(round)});
        ASSERT_EQ(tags[1].values.at(0).value, TagValue{"ann" + std::to_string(round)});
    }
}

namespace {

// The tag "3_9" and 20 steps of new tags: the cache takes the list in over
// 20 turns of its loop, while every other service has it already.
std::vector<TagDefinition> manyNewTags() {
    std::vector<TagDefinition> many{tagDefinition("3_9", "Setpoint", TagType::Numeric)};
    for (std::size_t i = 0; i < 20 * TagCache::TagCache::DEFINITIONS_PER_STEP; ++i) {
        many.push_back(tagDefinition("4_" + std::to_string(i), "New" + std::to_string(i), TagType::Numeric));
    }
    return many;
}

}  // namespace

// A reading queued after a list of many new tags is answered from that list,
// whatever reading it is: a screen that registers its tags at a start, an
// editor feed or a logger's start values would keep the new tags as unknown.
TEST_F(TagCacheServiceTest, AReadingQueuedAfterAListOfManyNewTagsFindsThem) {
    auto const cacheService = broker->getTagCacheService();
    struct Case {
        char const* reading;
        std::function<std::vector<Tag>()> read;
        std::size_t tags;
    };
    std::vector<Case> const cases{
        {"read", [&] { return cacheService->read(std::nullopt, {"4_10239"}); }, 1},
        {"readAll", [&] { return cacheService->readAll(std::nullopt); }, manyNewTags().size()},
        {"readElements",
         [&] {
             return cacheService->readElements(std::nullopt, {{"4_10239", 0, 1}});
         },
         1},
    };
    for (auto const& c : cases) {
        define({tagDefinition("3_9", "Setpoint", TagType::Numeric)});
        readAll();
        define(manyNewTags());
        EXPECT_EQ(c.read().size(), c.tags) << c.reading;
    }
}

// A reading that names only tags in force does not wait for the list being
// taken in: a screen's, a logger's or an alert's reading of the tags it
// already shows would otherwise wait for every step of a list that brings
// other tags (on a large project, every change in the tag editor). One that
// names a tag the list brings waits for it, and so does a reading of every
// tag. The readings are asked on the cache's own loop in the turn that takes
// the list's first step: its next step is queued behind that turn, so the
// list is being taken in for every case, whatever the machine's load.
TEST(TagCacheReadings, AReadingWaitsForAListBeingTakenInOnlyWhenItNamesATagTheListBrings) {
    struct Case {
        std::vector<TagElements> named;
        bool answeredNow;
    };
    std::vector<Case> const cases{
        {{{"3_9", 0, 1}}, true},
        {{{"9_999", 0, 1}}, true},
        {{{"3_9", 0, 1}, {"4_10239", 0, 1}}, false},
        {{{"4_0", 0, 1}}, false},
    };
    auto const loop = std::make_shared<ServiceAsioHandler>(ServiceName{"tag-cache"});
    auto core = std::make_unique<TagCache::TagCache>(loop, nullptr, ConfigurationMap{});
    struct Answers {
        std::vector<bool> named;
        bool every = false;
    };
    auto const answers = loop->callInContextReturn<Answers>([&] {
        core->onTagDefinitionsUpdated(makeTagDefinitionList({tagDefinition("3_9", "Setpoint", TagType::Numeric)}));
        core->onTagDefinitionsUpdated(makeTagDefinitionList(manyNewTags()));
        Answers result;
        for (auto const& c : cases) {
            TagCache::TagCache::NamedReading looked;
            result.named.push_back(core->readable(looked, c.named));
        }
        std::uint64_t waitedFor = 0;
        result.every = core->readable(waitedFor);
        return result;
    });
    ASSERT_EQ(answers.named.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(answers.named[i], cases[i].answeredNow) << cases[i].named.back().id;
    }
    EXPECT_FALSE(answers.every) << "a reading of every tag waits";
    // The steps still queued find the cache gone only after the loop.
    loop->stop();
    core.reset();
}

// A driver publishes a tag's value on change only: its first value of a new
// tag, sent while the cache takes the list in, is kept (and a newer one over
// it), and the refresh after the list hands the subscribers that value, not
// the default over it.
TEST_F(TagCacheServiceTest, ADriversFirstValuesOfNewTagsSentWhileTheListGoesInAreKept) {
    define({tagDefinition("3_9", "Setpoint", TagType::Numeric)});
    readAll();
    define(manyNewTags());
    auto const send = [&](double value) {
        broker->getTagUpdatedHandler()->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(
            std::vector<TagUpdate>{{"4_10239", "", std::nullopt, {{0, value, at(1000), TagState::OK}}}}));
    };
    send(5.0);
    send(6.0);
    auto const tags = broker->getTagCacheService()->read(std::nullopt, {"4_10239"});
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].values, (std::vector<TagFieldValue>{{0, 6.0, at(1000), TagState::OK}}));

    // The refresh names the tag with its name, the driver without.
    std::optional<TagFieldValue> last;
    ASSERT_TRUE(Testing::eventually(
        [&] {
            bool refreshed = false;
            for (auto const& batch : recorder->all()) {
                for (auto const& update : *batch) {
                    if (update.id != "4_10239" || update.values.empty()) continue;
                    refreshed = refreshed || !update.name.empty();
                    last = update.values.front();
                }
            }
            return refreshed;
        },
        60s))
        << "the refresh did not name the tag";
    ASSERT_TRUE(last);
    EXPECT_EQ(last->value, TagValue{6.0}) << "the value the subscribers were handed last";
}

TEST_F(TagCacheServiceTest, SystemVariablesHoldTheTimeAndTheVersion) {
    define({
        tagDefinition("2_1", "__Current_UTCTime", TagType::Numeric),
        tagDefinition("3_2", "__System_RuntimeVersion", TagType::String, 0, ""),
    });
    auto const tags = readAll();
    EXPECT_EQ(find(tags, "3_2").values[0].value, TagValue{"6.4.5.0"});
    EXPECT_NEAR(find(tags, "2_1").values[0].value.get<double>(), static_cast<double>(millisNow()), 5000.0);

    // Full batch, the first tick and the version, then a tick about every
    // second: never sooner (a timer is never early), and not every two
    // seconds (a loaded machine may make a tick late, not every one).
    ASSERT_TRUE(recorder->waitForCount(6, 30s));
    auto const batches = recorder->all();
    EXPECT_EQ(batches[0]->size(), 2u);
    std::vector<std::int64_t> ticks;
    for (std::size_t i = 1; i < batches.size(); ++i) {
        ASSERT_EQ(batches[i]->size(), 1u);
        auto const& update = batches[i]->front();
        EXPECT_EQ(update.name, "");
        EXPECT_EQ(update.values.size(), 1u);
        EXPECT_EQ(update.values[0].index, 0u);
        EXPECT_EQ(update.values[0].state, TagState::OK);
        if (update.id == "2_1") ticks.push_back(static_cast<std::int64_t>(update.values[0].value.get<double>()));
    }
    ASSERT_GE(ticks.size(), 4u);
    auto shortest = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i] - ticks[i - 1], 950);
        shortest = std::min(shortest, ticks[i] - ticks[i - 1]);
    }
    EXPECT_LE(shortest, 1500);

    // A definitions event without the variable ends the ticking; bringing it
    // back starts one chain again, not a second one beside the first (each
    // list is taken in before the next comes, so that the cache sees the
    // variable go and come back). The value it is given at once is
    // published by the time the query returns; the ticks after it go on a
    // second apart: a second chain would put every other tick closer to the
    // one before it.
    define({});
    readAll();
    define({tagDefinition("2_1", "__Current_UTCTime", TagType::Numeric)});
    readAll();
    recorder->clear();
    auto const ticksSince = [&] {
        std::vector<std::int64_t> since;
        for (auto const& batch : recorder->all()) {
            for (auto const& update : *batch) {
                // A refresh names the tag; a tick does not.
                if (update.id != "2_1" || !update.name.empty() || update.values.empty()) continue;
                since.push_back(static_cast<std::int64_t>(update.values[0].value.get<double>()));
            }
        }
        return since;
    };
    ASSERT_TRUE(Testing::eventually([&] { return ticksSince().size() >= 4; }, 30s)) << "the ticking goes on";
    auto const after = ticksSince();
    for (std::size_t i = 1; i < after.size(); ++i) EXPECT_GE(after[i] - after[i - 1], 950) << "tick " << i;
}

TEST(TagCacheService, ReadAllWaitsUpToTenSecondsForTheStart) {
    auto late = TagCache::Service::create();
    auto never = TagCache::Service::create();
    auto lateCache = std::dynamic_pointer_cast<ITagCacheService>(late);
    auto neverCache = std::dynamic_pointer_cast<ITagCacheService>(never);

    auto const begin = Clock::now();
    auto lateRead = std::async(std::launch::async, [&] { return lateCache->readAll(std::nullopt); });
    auto neverRead = std::async(std::launch::async, [&] { return neverCache->readAll(7); });
    std::this_thread::sleep_for(1s);
    late->start({});

    EXPECT_TRUE(lateRead.get().empty());
    EXPECT_THAT([&] { neverRead.get(); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq("Service not started")));
    EXPECT_GE(Clock::now() - begin, 9500ms);
    late->stop();
}

namespace {

// Who is logged in, which groups are active, how many alerts there are: the
// tags the system writes refuse the writes of clients (an operator's screen,
// the tag editor) as a constant does, and take those of the system and of
// scripts. The tag cache's own variables are the system's without being
// named; the others are named by the services that write them.
TEST_F(TagCacheServiceTest, TheSystemsOwnTagsRefuseTheWritesOfClients) {
    define({
        tagDefinition("2_1", "Setpoint", TagType::Numeric),
        tagDefinition("1_2", "__CurrentUser_IsOnline", TagType::Boolean, 0, false, true),
        tagDefinition("3_3", "__CurrentUser_FullName", TagType::String, 0, "", true),
        tagDefinition("1_4", "OperatorsActive", TagType::Boolean, 0, false, true),
        tagDefinition("2_5", "__Alert_Count", TagType::Numeric),
        tagDefinition("3_6", "__System_RuntimeVersion", TagType::String),
        tagDefinition("2_7", "__Current_UTCTime", TagType::Numeric),
        tagDefinition("2_8", "DefaultNumericVariable", TagType::Numeric),
    });
    broker->getTagCacheService()->setSystemTags("user-management", {"1_2", "3_3", "1_4"});
    broker->getTagCacheService()->setSystemTags("alert-notifier", {"2_5"});
    published();
    struct Case {
        char const* what;
        char const* id;
        TagValue value;
        bool byClient;
        bool taken;
    };
    std::vector<Case> const cases{
        {"a client writes a tag of the project", "2_1", 5.0, true, true},
        {"a client writes the online flag", "1_2", true, true, false},
        {"a client writes the user's full name", "3_3", std::string("Forged"), true, false},
        {"a client writes a group's flag", "1_4", true, true, false},
        {"a client writes an alert count", "2_5", 0.0, true, false},
        {"a client writes the runtime version", "3_6", std::string("0.0"), true, false},
        {"a client writes the time", "2_7", 1.0, true, false},
        {"a client writes a constant", "2_8", 1.0, true, false},
        {"the system writes the online flag", "1_2", true, false, true},
        {"the system writes a group's flag", "1_4", true, false, true},
        {"the system writes an alert count", "2_5", 3.0, false, true},
        {"the system writes a constant", "2_8", 1.0, false, false},
    };
    // The time ticks on meanwhile: only the written value counts.
    auto const tookValue = [this](std::string const& id, TagValue const& value) {
        for (auto const& batch : published()) {
            for (auto const& update : *batch) {
                if (update.id == id && !update.values.empty() && update.values[0].value == value) return true;
            }
        }
        return false;
    };
    for (auto const& c : cases) {
        auto const writer = c.byClient ? TagWriter::Client : TagWriter::System;
        broker->getTagService()->writeTags({{c.id, c.value, 0, 7, writer}});
        EXPECT_EQ(tookValue(c.id, c.value), c.taken) << c.what;
    }

    // An owner's new list replaces its old one.
    broker->getTagCacheService()->setSystemTags("user-management", {"1_2"});
    broker->getTagService()->writeTags({{"1_4", true, 0, 7, TagWriter::Client}});
    EXPECT_TRUE(tookValue("1_4", true)) << "no longer the system's";
}

}  // namespace

namespace {

// A receiver that holds the cache's thread in its first batch until
// released: the writes sent meanwhile pile up as they would behind a busy
// loop.
class HoldingReceiver : public BatchRecorder {
public:
    void tagsUpdated(TagUpdateBatch const& updates) override {
        if (!held.exchange(true)) {
            holding.set_value();
            released.get_future().wait();
        }
        BatchRecorder::tagsUpdated(updates);
    }
    void release() {
        if (!releasedOnce.exchange(true)) released.set_value();
    }
    std::atomic<bool> held{false};
    std::promise<void> holding;

private:
    std::atomic<bool> releasedOnce{false};
    std::promise<void> released;
};

class TagCacheBehindAFloodTest : public BrokerTest {
protected:
    void SetUp() override {
        load({cache, receiver});
        cache->start({});
        broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated({
            tagDefinition("2_1", "Flooded", TagType::Numeric),
            tagDefinition("2_2", "Setpoint", TagType::Numeric),
            tagDefinition("2_3", "Report", TagType::String),
        });
    }
    void TearDown() override {
        receiver->release();
        cache->stop();
    }

    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<HoldingReceiver> receiver = std::make_shared<HoldingReceiver>();
};

}  // namespace

// A script writes one tag 5,000 times while the cache is busy, then an
// operator writes another. The operator's write goes out with the first
// share of the flood, not behind all of it; every one of the flood's values
// is published, in its order; and the flood goes out in a few batches, not
// in one per write.
TEST_F(TagCacheBehindAFloodTest, AnotherWritersWriteIsNotQueuedBehindAFlood) {
    auto const holding = receiver->holding.get_future();
    ASSERT_EQ(holding.wait_for(10s), std::future_status::ready) << "the definitions were not published";
    constexpr int FLOOD = 5000;
    for (int value = 1; value <= FLOOD; ++value)
        broker->getTagService()->writeTag("2_1", double(value), 0, std::nullopt);
    broker->getTagService()->writeTags({{"2_2", 7.0, 0, 9, TagWriter::Client}});
    receiver->release();
    broker->getTagCacheService()->readAll(std::nullopt);

    std::vector<double> flood;
    std::size_t floodBatches = 0;
    std::optional<std::size_t> floodDoneAt;
    std::optional<std::size_t> operatorAt;
    auto const batches = receiver->all();
    // The first is the publication of the definitions, which held the cache.
    for (std::size_t position = 1; position < batches.size(); ++position) {
        bool floodIn = false;
        for (auto const& update : *batches[position]) {
            for (auto const& element : update.values) {
                if (update.id == "2_2" && element.value == TagValue(7.0)) operatorAt = position;
                if (update.id != "2_1") continue;
                floodIn = true;
                flood.push_back(element.value.get<double>());
                if (flood.back() == FLOOD) floodDoneAt = position;
            }
        }
        if (floodIn) ++floodBatches;
    }
    ASSERT_TRUE(operatorAt && floodDoneAt);
    EXPECT_LT(*operatorAt, *floodDoneAt) << "the operator's write waited for the whole flood";
    ASSERT_EQ(flood.size(), std::size_t{FLOOD});
    for (int i = 0; i < FLOOD; ++i) ASSERT_EQ(flood[i], i + 1) << "at " << i;
    EXPECT_LE(floodBatches, 10u);
}

// Every service writes on the system's behalf through one share of the
// queue: a large text that comes while another service's small write waits
// there is taken all the same, as it would be alone.
TEST_F(TagCacheBehindAFloodTest, ALargeTextIsTakenWhileAnotherSmallWriteOfTheSystemWaits) {
    auto const holding = receiver->holding.get_future();
    ASSERT_EQ(holding.wait_for(10s), std::future_status::ready) << "the definitions were not published";
    std::string const report(5 * 1024 * 1024, 'r');
    broker->getTagService()->writeTag("2_1", 1.0, 0, std::nullopt);
    broker->getTagService()->writeTag("2_3", TagValue(report), 0, std::nullopt);
    receiver->release();
    for (auto const& tag : broker->getTagCacheService()->readAll(std::nullopt)) {
        if (tag.id == "2_3") {
            EXPECT_TRUE(tag.values.at(0).value == TagValue(report)) << "the text was refused";
        }
        if (tag.id == "2_1") {
            EXPECT_EQ(tag.values.at(0).value, TagValue(1.0));
        }
    }
}

// The writer learns what the queue refuses, as it refuses it: an order past
// the queue's bytes, even into an empty queue, and a writer's order once its
// share is full while the cache is held up; another writer's order is still
// taken, and nothing refused reaches the table.
TEST_F(TagCacheBehindAFloodTest, AWriterIsToldOfTheOrdersTheQueueRefuses) {
    auto const holding = receiver->holding.get_future();
    ASSERT_EQ(holding.wait_for(10s), std::future_status::ready) << "the definitions were not published";
    auto const tags = broker->getTagService();
    std::string const text(std::size_t{1} << 20, 'q');
    std::vector<WriteTagRequest> const tooLarge(WriteOrderBounds::MAX_QUEUED_BYTES / text.size() + 1,
                                                {"2_3", TagValue(text), 0, 9, TagWriter::Client});
    EXPECT_FALSE(tags->writeTags(tooLarge));
    std::size_t taken = 0;
    while (tags->writeTags({{"2_3", TagValue(text), 0, 9, TagWriter::Client}})) {
        ++taken;
        ASSERT_LE(taken, WriteOrderBounds::MAX_QUEUED_BYTES_PER_WRITER / text.size()) << "the share was passed";
    }
    EXPECT_EQ(taken, WriteOrderBounds::MAX_QUEUED_BYTES_PER_WRITER / text.size());
    EXPECT_TRUE(tags->writeTags({{"2_2", 7.0, 0, 10, TagWriter::Client}})) << "another writer was refused";
    receiver->release();
    for (auto const& tag : broker->getTagCacheService()->readAll(std::nullopt)) {
        if (tag.id == "2_3") {
            EXPECT_TRUE(tag.values.at(0).value == TagValue(text));
        }
        if (tag.id == "2_2") {
            EXPECT_EQ(tag.values.at(0).value, TagValue(7.0));
        }
    }
}

namespace {

// What a batch held, without holding it: a subscriber that kept the batches
// would hold back the refresh it watches.
struct BatchSummary {
    // Per update: id, first element index, element count.
    std::vector<std::tuple<std::string, std::uint32_t, std::size_t>> updates;
    std::size_t elementBytes = 0;
};

// Holds the cache's thread in the first batch it is handed until released,
// and keeps a summary of every batch, not the batch.
class SliceRecorder : public BatchRecorder {
public:
    void tagsUpdated(TagUpdateBatch const& updates) override {
        if (!held.exchange(true)) {
            holding.set_value();
            released.get_future().wait();
        }
        BatchSummary summary;
        bool slice = false;
        for (auto const& update : *updates) {
            summary.updates.emplace_back(update.id, update.values.empty() ? 0 : update.values.front().index,
                                         update.values.size());
            slice = slice || update.id.starts_with("2_");
            for (auto const& element : update.values) {
                summary.elementBytes +=
                    sizeof(TagFieldValue) + (element.value.isText() ? element.value.get<std::string>().size() : 0);
            }
        }
        {
            std::lock_guard lock(mutex);
            batches.push_back(std::move(summary));
            arrived.notify_all();
        }
        if (slice && afterSlice) afterSlice(++slices);
    }
    // Called on the cache's thread after the n-th batch of the arrays "2_...".
    std::function<void(std::size_t)> afterSlice;
    void release() {
        if (!releasedOnce.exchange(true)) released.set_value();
    }
    // Holds the next batch as the first, once the one before is released
    // and the cache's thread has let it go (waitForElements saw it).
    void holdNextBatch() {
        holding = std::promise<void>();
        released = std::promise<void>();
        releasedOnce = false;
        held = false;
    }
    // Waits until the elements of the tags starting with `prefix` handed so
    // far reach `count`.
    bool waitForElements(std::string const& prefix, std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (auto const& batch : batches) {
                for (auto const& [id, first, size] : batch.updates) seen += id.starts_with(prefix) ? size : 0;
            }
            return seen >= count;
        });
    }
    std::vector<BatchSummary> all() const {
        std::lock_guard lock(mutex);
        return batches;
    }

    std::promise<void> holding;

private:
    std::atomic<bool> held{false};
    std::size_t slices = 0;
    std::atomic<bool> releasedOnce{false};
    std::promise<void> released;
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<BatchSummary> batches;
};

class TagCacheRefreshTest : public BrokerTest {
protected:
    void SetUp() override {
        load({cache, recorder});
        cache->start({});
    }
    void TearDown() override {
        recorder->release();
        cache->stop();
    }

    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<SliceRecorder> recorder = std::make_shared<SliceRecorder>();
};

}  // namespace

std::vector<TagDefinition> longArrays(std::size_t arrays, std::uint32_t elements) {
    std::vector<TagDefinition> definitions;
    for (std::size_t i = 0; i < arrays; ++i) {
        definitions.push_back(
            tagDefinition("2_" + std::to_string(i), "Wide" + std::to_string(i), TagType::Numeric, elements, 1.5));
    }
    definitions.push_back(tagDefinition("3_9", "Setpoint", TagType::Numeric));
    return definitions;
}

// A project of long arrays: the refresh after its definitions reaches the
// subscribers in batches of a bounded size, every element once and in order,
// and a write that comes while the refresh goes out is published before the
// refresh has ended, not behind all of it.
TEST_F(TagCacheRefreshTest, ARefreshOfLongArraysGoesOutInBoundedSlicesWithWritesBetween) {
    constexpr std::uint32_t ELEMENTS = 65'536;
    constexpr std::size_t ARRAYS = 4;
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(longArrays(ARRAYS, ELEMENTS));
    ASSERT_EQ(recorder->holding.get_future().wait_for(10s), std::future_status::ready);
    broker->getTagService()->writeTags({{"3_9", 7.0, 0, std::nullopt, TagWriter::System}});
    recorder->release();
    ASSERT_TRUE(recorder->waitForElements("2_", ARRAYS * ELEMENTS, 60s)) << "the refresh did not end";

    auto const batches = recorder->all();
    std::map<std::string, std::uint32_t> next;
    std::optional<std::size_t> writeAt;
    std::size_t lastSlice = 0;
    for (std::size_t position = 0; position < batches.size(); ++position) {
        auto const& batch = batches[position];
        EXPECT_LE(batch.elementBytes, TagCache::TagCache::REFRESH_SLICE_BYTES + sizeof(TagFieldValue))
            << "batch " << position;
        for (auto const& [id, first, size] : batch.updates) {
            if (id.starts_with("2_")) {
                EXPECT_EQ(first, next[id]) << id << " in batch " << position;
                next[id] = first + static_cast<std::uint32_t>(size);
                lastSlice = position;
            }
            if (id == "3_9" && size == 1 && !writeAt && position > 0) writeAt = position;
        }
    }
    for (std::size_t i = 0; i < ARRAYS; ++i) EXPECT_EQ(next["2_" + std::to_string(i)], ELEMENTS);
    ASSERT_TRUE(writeAt) << "the write was not published";
    EXPECT_LT(*writeAt, lastSlice) << "the write waited for the whole refresh";
}

// A subscriber that raises while it is handed a slice (out of memory) costs
// that slice alone: the slices after it still go out to every subscriber.
TEST_F(TagCacheRefreshTest, ASubscriberThatRaisesForASliceKeepsTheRestOfTheRefreshGoing) {
    recorder->release();
    recorder->afterSlice = [](std::size_t slice) {
        if (slice == 2) throw std::runtime_error("out of memory");
    };
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(longArrays(4, 65'536));
    EXPECT_TRUE(recorder->waitForElements("2_", 4 * 65'536, 60s)) << "the refresh stopped at the slice that raised";
}

// Subscribers that let each slice go at once: the refresh still makes one
// slice per turn of the loop, so that a write sent while a slice goes out is
// published right after it, not behind slices that piled up in the loop.
TEST_F(TagCacheRefreshTest, AWriteDuringTheRefreshWaitsForOneSliceAtMost) {
    constexpr std::size_t WRITTEN_AT = 10;
    recorder->release();
    recorder->afterSlice = [this](std::size_t slice) {
        if (slice == WRITTEN_AT) broker->getTagService()->writeTags({{"3_9", 7.0, 0, std::nullopt, TagWriter::System}});
    };
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(longArrays(4, 65'536));
    ASSERT_TRUE(recorder->waitForElements("2_", 4 * 65'536, 60s)) << "the refresh did not end";

    std::size_t slices = 0;
    std::optional<std::size_t> slicesBeforeWrite;
    for (auto const& batch : recorder->all()) {
        for (auto const& [id, first, size] : batch.updates) {
            if (id == "3_9" && size == 1 && slices >= WRITTEN_AT && !slicesBeforeWrite) slicesBeforeWrite = slices;
        }
        if (std::any_of(batch.updates.begin(), batch.updates.end(),
                        [](auto const& update) { return std::get<0>(update).starts_with("2_"); })) {
            ++slices;
        }
    }
    ASSERT_TRUE(slicesBeforeWrite) << "the write was not published";
    EXPECT_LE(*slicesBeforeWrite, WRITTEN_AT + 1) << "slices that went out before the write";
}

namespace {

// What the recorder saw of a list of many new tags sent while the cache's
// thread was held: the positions of the batches holding "3_9" alone and of
// the first that names a new tag.
struct TakeInSeen {
    std::vector<std::size_t> alone;
    std::optional<std::size_t> firstNew;
};

TakeInSeen writeDuringATakeIn(std::shared_ptr<IBroker> const& broker, SliceRecorder& recorder,
                              std::vector<WriteTagRequest> const& writes, std::size_t newTags) {
    auto const handler = broker->getTagDefinitionsUpdatedHandler();
    recorder.release();
    handler->tagDefinitionsUpdated({tagDefinition("3_9", "Setpoint", TagType::Numeric)});
    EXPECT_TRUE(recorder.waitForElements("3_9", 1, 10s));
    // The cache's thread waits in a write's batch until the list of many
    // and the next writes are all queued behind it.
    recorder.holdNextBatch();
    broker->getTagService()->writeTags({{"3_9", 1.0, 0, std::nullopt, TagWriter::System}});
    EXPECT_EQ(recorder.holding.get_future().wait_for(10s), std::future_status::ready);
    std::vector<TagDefinition> many{tagDefinition("3_9", "Setpoint", TagType::Numeric)};
    for (std::size_t i = 0; i < newTags; ++i) {
        many.push_back(tagDefinition("4_" + std::to_string(i), "New" + std::to_string(i), TagType::Numeric));
    }
    handler->tagDefinitionsUpdated(many);
    broker->getTagService()->writeTags(writes);
    recorder.release();
    EXPECT_TRUE(recorder.waitForElements("4_", newTags, 60s)) << "the refresh did not end";

    TakeInSeen seen;
    auto const batches = recorder.all();
    for (std::size_t position = 0; position < batches.size(); ++position) {
        auto const& updates = batches[position].updates;
        if (!seen.firstNew && std::any_of(updates.begin(), updates.end(),
                                          [](auto const& update) { return std::get<0>(update).starts_with("4_"); })) {
            seen.firstNew = position;
        }
        if (updates.size() == 1 && std::get<0>(updates.front()) == "3_9") seen.alone.push_back(position);
    }
    return seen;
}

}  // namespace

// A list of many new tags is taken in over several turns of the cache's
// loop: a write sent right after it is published before the list's refresh,
// not behind the whole list (45,000 new tags held the loop for a second).
TEST_F(TagCacheRefreshTest, AWriteAfterAListOfManyNewTagsIsPublishedBeforeTheListIsTakenIn) {
    auto const seen = writeDuringATakeIn(broker, *recorder, {{"3_9", 7.0, 0, std::nullopt, TagWriter::System}},
                                         20 * TagCache::TagCache::DEFINITIONS_PER_STEP);
    // Alone in their batches: the first list's refresh, the first write
    // and the second write; the refresh of the list of many names every tag.
    ASSERT_EQ(seen.alone.size(), 3u) << "the writes were not published";
    ASSERT_TRUE(seen.firstNew);
    EXPECT_LT(seen.alone[2], *seen.firstNew) << "the write waited for the whole list";
}

// A client may name any id. One that neither list defines is refused as
// before, between two steps: it does not make the cache take the rest of
// a list of many tags in one turn.
TEST_F(TagCacheRefreshTest, AWriteOfAnUnknownTagDuringATakeInIsRefusedBetweenTheSteps) {
    auto const seen = writeDuringATakeIn(
        broker, *recorder,
        {{"9_999", 1.0, 0, std::nullopt, TagWriter::Client}, {"3_9", 7.0, 0, std::nullopt, TagWriter::System}},
        20 * TagCache::TagCache::DEFINITIONS_PER_STEP);
    ASSERT_EQ(seen.alone.size(), 3u) << "the writes were not published";
    ASSERT_TRUE(seen.firstNew);
    EXPECT_LT(seen.alone[2], *seen.firstNew) << "the unknown tag's write took the whole list in";
    EXPECT_TRUE(broker->getTagCacheService()->read(std::nullopt, {"9_999"}).empty());
    for (auto const& batch : recorder->all()) {
        for (auto const& [id, first, size] : batch.updates) EXPECT_NE(id, "9_999");
    }
}

// The tag editor's client writes a tag right after creating it. A drain of
// writes queued before the new list came takes that write too; it meets the
// new list, not the one before, and is not refused as unknown.
TEST_F(TagCacheRefreshTest, AWriteOfANewTagTakenByADrainQueuedBeforeItsListIsKept) {
    auto const handler = broker->getTagDefinitionsUpdatedHandler();
    auto const writer = broker->getTagService();
    recorder->release();
    handler->tagDefinitionsUpdated({tagDefinition("3_9", "Setpoint", TagType::Numeric)});
    ASSERT_TRUE(recorder->waitForElements("3_9", 1, 10s));
    recorder->holdNextBatch();
    writer->writeTags({{"3_9", 1.0, 0, std::nullopt, TagWriter::System}});
    ASSERT_EQ(recorder->holding.get_future().wait_for(10s), std::future_status::ready);
    // Queued behind the held write: a drain, then the new list; the new
    // tag's write joins the drain's queue.
    writer->writeTags({{"3_9", 2.0, 0, std::nullopt, TagWriter::System}});
    handler->tagDefinitionsUpdated(
        {tagDefinition("3_9", "Setpoint", TagType::Numeric), tagDefinition("5_0", "Created", TagType::Numeric)});
    writer->writeTags({{"5_0", 3.0, 0, std::nullopt, TagWriter::Client}});
    recorder->release();

    auto const tags = broker->getTagCacheService()->read(std::nullopt, {"3_9", "5_0"});
    ASSERT_THAT(ids(tags), testing::ElementsAre("3_9", "5_0"));
    EXPECT_EQ(tags[0].values.at(0).value, TagValue{2.0});
    EXPECT_EQ(tags[1].values.at(0).value, TagValue{3.0}) << "the new tag's write was refused";
}

namespace {

// A subscriber beside the cache, as the operator server is: keeps the value
// of every element of the array "2_0" from the last batch that named it, in
// the order the batches came. After the refresh's first slice it has a tag
// written, so that the cache's loop holds the drain of that write and then
// the next slice; while the write goes out, a driver publishes new values
// of the whole array, which queue behind that slice.
class LastValueWatch : public BatchRecorder {
public:
    static constexpr std::uint32_t ELEMENTS = 65'536;
    std::shared_ptr<IBroker> broker;

    void tagsUpdated(TagUpdateBatch const& updates) override {
        bool slice = false;
        bool written = false;
        {
            std::lock_guard lock(valuesMutex);
            for (auto const& update : *updates) {
                slice = slice || update.id.starts_with("2_");
                written = written || (update.id == "3_9" && update.values.size() == 1);
                if (update.id == "2_3" && !update.values.empty() && update.values.back().index == ELEMENTS - 1) {
                    refreshEnded = true;
                }
                if (update.id != "2_0") continue;
                for (auto const& element : update.values) last[element.index] = element.value.get<double>();
            }
        }
        if (slice && ++slices == 1)
            broker->getTagService()->writeTags({{"3_9", 7.0, 0, std::nullopt, TagWriter::System}});
        if (written && !injected) {
            std::async(std::launch::async, [this] {
                std::vector<TagFieldValue> values;
                for (std::uint32_t i = 0; i < ELEMENTS; ++i) values.push_back({i, 9.0, TimePoint{}, TagState::OK});
                broker->getTagUpdatedHandler()->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(
                    std::vector<TagUpdate>{{"2_0", "Wide0", std::nullopt, std::move(values)}}));
            }).get();
            injected = true;
        }
        BatchRecorder::tagsUpdated(updates);
    }
    std::size_t olderThanTheDriversBatch() {
        std::lock_guard lock(valuesMutex);
        return static_cast<std::size_t>(std::count_if(last.begin(), last.end(), [](double v) { return v != 9.0; }));
    }

    std::atomic<bool> injected{false};
    std::atomic<bool> refreshEnded{false};

private:
    std::size_t slices = 0;
    std::mutex valuesMutex;
    std::vector<double> last = std::vector<double>(ELEMENTS, 0.0);
};

class TagCacheRefreshOrderTest : public BrokerTest {
protected:
    void SetUp() override {
        watch->broker = broker;
        load({cache, watch});
        cache->start({});
    }
    void TearDown() override { cache->stop(); }

    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<LastValueWatch> watch = std::make_shared<LastValueWatch>();
};

}  // namespace

namespace {

// Writes the time variable's neighbour again each time its last write is
// published, on the cache's thread: one write always waits in the cache's
// queue, behind whatever was queued before it.
class ChainWriter : public BatchRecorder {
public:
    void tagsUpdated(TagUpdateBatch const& updates) override {
        for (auto const& update : *updates) {
            if (update.id != "3_9" || update.values.size() != 1 || stopped) continue;
            auto const next = std::get<double>(update.values.front().value.value) + 1;
            published = next - 1;
            std::vector<WriteTagRequest> writes{{"3_9", next, 0, std::nullopt, TagWriter::System}};
            if (!follower.empty()) writes.push_back({follower, next, 0, std::nullopt, TagWriter::System});
            broker->getTagService()->writeTags(writes);
        }
    }
    // A tag written with the same value in the same request, when set.
    std::string follower;
    std::atomic<bool> stopped{false};
    std::atomic<double> published{0};
};

class TagCacheReadingTest : public BrokerTest {
protected:
    void SetUp() override {
        load({cache, writer});
        cache->start({});
    }
    void TearDown() override {
        writer->stopped = true;
        cache->stop();
    }

    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<ChainWriter> writer = std::make_shared<ChainWriter>();
};

}  // namespace

// A driver's batch reaches every subscriber at once; a slice of the refresh
// that the cache builds after it must hold its values, or the subscribers
// (the screens) take the older values last.
TEST_F(TagCacheRefreshOrderTest, ASliceBuiltAfterADriversBatchHoldsItsValues) {
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(longArrays(4, LastValueWatch::ELEMENTS));
    ASSERT_TRUE(Testing::eventually([&] { return watch->injected.load(); }, 30s));
    ASSERT_TRUE(Testing::eventually([&] { return watch->refreshEnded.load(); }, 60s)) << "the refresh did not end";
    EXPECT_EQ(watch->olderThanTheDriversBatch(), 0u) << "elements whose last value is older than the driver's";
}

// A reading of many elements goes in steps of the cache's loop, and a write
// that comes meanwhile is taken between two of them: the same element read
// first and last shows it changed. Read in one turn, both showed one value,
// and every write waited for the whole reading.
TEST_F(TagCacheReadingTest, ALongReadingGoesInStepsWithTheWritesThatComeBetween) {
    constexpr std::uint32_t ELEMENTS = 65'536;
    constexpr std::size_t ARRAYS = 4;
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(longArrays(ARRAYS, ELEMENTS));
    broker->getTagService()->writeTags({{"3_9", 1.0, 0, std::nullopt, TagWriter::System}});
    // The refresh of the arrays goes first, slice by slice: slow under a
    // sanitizer on a loaded machine.
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return writer->published.load() >= 2; }, 60s));

    std::vector<TagElements> wanted{{"3_9", 0, 1}};
    for (std::size_t i = 0; i < ARRAYS; ++i) wanted.push_back({"2_" + std::to_string(i), 0, ELEMENTS});
    wanted.push_back({"3_9", 0, 1});
    auto const tags = broker->getTagCacheService()->readElements(std::nullopt, wanted);
    writer->stopped = true;

    ASSERT_EQ(tags.size(), ARRAYS + 2);
    for (std::size_t i = 1; i <= ARRAYS; ++i) {
        ASSERT_EQ(tags[i].values.size(), ELEMENTS) << tags[i].id;
        EXPECT_EQ(tags[i].values.back().index, ELEMENTS - 1);
    }
    auto const first = std::get<double>(tags.front().values.at(0).value.value);
    auto const last = std::get<double>(tags.back().values.at(0).value.value);
    EXPECT_GT(last, first) << "no write between the reading's first and last step";
}

// A read of whole tags by id goes in the same steps: "3_9" and its
// follower are always written together, and the read that names one first
// and the other last, with the arrays between, shows the follower newer.
// Read in one turn, both showed one value: a script, an alert definition
// or a published list naming every tag held every write for the project.
TEST_F(TagCacheReadingTest, AReadOfWholeTagsGoesInStepsWithTheWritesThatComeBetween) {
    constexpr std::uint32_t ELEMENTS = 65'536;
    constexpr std::size_t ARRAYS = 4;
    auto definitions = longArrays(ARRAYS, ELEMENTS);
    definitions.push_back(tagDefinition("3_8", "Follower", TagType::Numeric));
    writer->follower = "3_8";
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(definitions);
    broker->getTagService()->writeTags({{"3_9", 1.0, 0, std::nullopt, TagWriter::System}});
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return writer->published.load() >= 2; }, 60s));

    std::vector<std::string> ids{"3_9"};
    for (std::size_t i = 0; i < ARRAYS; ++i) ids.push_back("2_" + std::to_string(i));
    ids.push_back("3_8");
    ids.push_back("3_9");
    auto const tags = broker->getTagCacheService()->read(std::nullopt, ids);
    writer->stopped = true;

    // Each id once, whole, in the order first named.
    ASSERT_EQ(tags.size(), ARRAYS + 2);
    for (std::size_t i = 1; i <= ARRAYS; ++i) {
        ASSERT_EQ(tags[i].values.size(), ELEMENTS) << tags[i].id;
        EXPECT_EQ(tags[i].values.back().index, ELEMENTS - 1);
    }
    ASSERT_EQ(tags.front().id, "3_9");
    ASSERT_EQ(tags.back().id, "3_8");
    auto const first = std::get<double>(tags.front().values.at(0).value.value);
    auto const last = std::get<double>(tags.back().values.at(0).value.value);
    EXPECT_GT(last, first) << "no write between the read's first and last step";
}
