// The application layer's phases over the real tag cache and broker, with a
// message layer that records what it is handed.
#include "ApplicationLayer.hpp"
#include "ConnectorTestSupport.hpp"

#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TagDefinitions.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

using namespace OstrelIot;
using namespace OstrelIot::gRPCConnector;
using namespace OstrelIot::gRPCConnector::Testing;
using namespace std::chrono_literals;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::tagDefinition;
using SystemService::Testing::BrokerTest;

namespace {

// What the application layer handed down, shared with the test.
struct Handed {
    // Guards the two lists, which the message layer's calls fill while the test's thread reads
    // them. The flags the test changes during a run are atomics and need no lock.
    mutable std::mutex mutex;
    std::vector<std::vector<TagUpdate>> twins;
    std::vector<std::vector<TagUpdate>> series;  // the one record list of each series
    std::atomic<bool> buffered{false};
    std::atomic<std::uint64_t> dropped{0};
    ITagDefInfo const* tagInfo = nullptr;

    // Gives a copy made under the lock, so the test can walk it while further calls add to the
    // original.
    std::vector<std::vector<TagUpdate>> allTwins() const {
        std::lock_guard lock(mutex);
        return twins;
    }
    std::vector<std::vector<TagUpdate>> allSeries() const {
        std::lock_guard lock(mutex);
        return series;
    }
    // The series whose records hold the tag.
    std::vector<std::vector<TagUpdate>> seriesWith(std::string const& id) const {
        std::vector<std::vector<TagUpdate>> result;
        for (auto const& records : allSeries()) {
            for (auto const& record : records) {
                // Stops at the first match, so a series counts once however many of its records
                // carry the id; the tests compare the number of series.
                if (record.id == id) {
                    result.push_back(records);
                    break;
                }
            }
        }
        return result;
    }
};

// The application layer owns its message layer, so the records live in a shared Handed that the
// test holds too. Nothing is sent or drained here: whether messages are waiting, and how many were
// dropped, is what the test has set.
class RecordingMessageLayer : public IMessageLayer {
public:
    explicit RecordingMessageLayer(std::shared_ptr<Handed> handed) : handed(std::move(handed)) {}
    void setTagInfo(ITagDefInfo const& info) override { handed->tagInfo = &info; }
    void start(GrpcClientOptions const&) override {}
    void onTwinUpdated(std::vector<TagUpdate> const& updates) override {
        std::lock_guard lock(handed->mutex);
        handed->twins.push_back(updates);
    }
    void onTimeSeriesUpdated(RecordLists const& records) override {
        std::lock_guard lock(handed->mutex);
        EXPECT_EQ(records.size(), 1u);
        // The records are views of values the application layer keeps and goes on changing. They
        // are copied into updates of their own, so that a later check sees what was handed over at
        // this call.
        std::vector<TagUpdate> copies;
        for (auto const& record : records.at(0))
            copies.push_back({record.id, record.name, std::nullopt, record.values});
        handed->series.push_back(std::move(copies));
    }
    bool hasBufferedMessages() const override { return handed->buffered; }
    std::size_t getBufferedMessageCount() const override { return handed->buffered ? 1 : 0; }
    std::uint64_t droppedTwinMessageCount() const override { return handed->dropped; }

private:
    std::shared_ptr<Handed> handed;
};

std::vector<std::string> ids(std::vector<TagUpdate> const& updates) {
    std::vector<std::string> result;
    for (auto const& update : updates) result.push_back(update.id);
    return result;
}

// The interval is in seconds and counts for PublishType::Interval. An arraySize of 0 gives a tag
// of one element, which isArray does not report as an array.
TagDefinition cloudTag(std::string id, std::string name, PublishType publishType, std::uint64_t interval = 0,
                       std::uint32_t arraySize = 0) {
    auto definition = tagDefinition(std::move(id), std::move(name), TagType::Numeric, arraySize);
    definition.publishType = publishType;
    definition.publishInterval = interval;
    return definition;
}

// Matched as part of a log line. Some tests check that it is absent, and those would pass
// unnoticed if the logged wording changed and this text did not.
constexpr char const* TRANSFERRED = "grpc-connector: twin properties transferred";

// The application layer on its loop over the given tag cache, the real one
// or a stand-in that records what it is asked.
class ApplicationLayerFixture : public BrokerTest {
protected:
    // The application takes loop and handed, which get their values from the initialisers at their
    // declarations. Members are initialised in the order they are declared, so both must stay
    // declared above application.
    explicit ApplicationLayerFixture(std::shared_ptr<IService> cache, ConfigurationMap configuration = {})
        : cache(std::move(cache)),
          application(std::make_unique<ApplicationLayer>(broker, std::move(configuration), loop,
                                                         std::make_unique<RecordingMessageLayer>(handed))) {}
    // The cache is loaded and started before the application layer, which reads its first values
    // from it.
    void SetUp() override {
        load({cache});
        cache->start({});
        application->start();
    }
    // The loop stops first, so that no timer or queued call runs on the application layer while it
    // is destroyed. The cache, which the layer reads, stops last.
    void TearDown() override {
        loop->stop();
        application.reset();
        cache->stop();
    }

    std::shared_ptr<IService> cache;
    std::shared_ptr<ServiceAsioHandler> loop = std::make_shared<ServiceAsioHandler>(ServiceName{"grpc-connector"});
    std::shared_ptr<Handed> handed = std::make_shared<Handed>();
    std::unique_ptr<ApplicationLayer> application;
};

class ApplicationLayerTest : public ApplicationLayerFixture {
protected:
    // Both periods are 100 ms, the shortest the application layer accepts without falling back to
    // its defaults, so the tests wait as little as possible for a check.
    ApplicationLayerTest()
        : ApplicationLayerFixture(TagCache::Service::create(),
                                  {{"sendUpdateRate", TagValue{100}}, {"retrySendUpdateRate", TagValue{100}}}) {}

    template <class Fn>
    void onLoop(Fn fn) {
        // Returns only once fn has run on the loop, so fn may capture the test's locals by
        // reference. The bool is there just to have a result to wait for.
        loop->callInContextReturn<bool>([&] {
            fn();
            return true;
        });
    }
    // The tag store's event, which reaches the tag cache and the connector.
    void define(std::vector<TagDefinition> const& definitions) {
        // The cache is told of the definitions before the connector, which then asks it for the
        // values of those tags. The other way round, the read could come before the cache knows
        // them.
        broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(definitions);
        onLoop([&] { application->onTagDefinitionsUpdated(definitions); });
    }
    void batch(std::vector<TagUpdate> updates) {
        auto const shared = std::make_shared<std::vector<TagUpdate> const>(std::move(updates));
        onLoop([&] { application->onTagsUpdated(shared); });
    }

    LogCapture log;
};

}  // namespace

TEST_F(ApplicationLayerTest, WithoutCloudTagsNothingIsSent) {
    define({tagDefinition("2_a", "a", TagType::Numeric), cloudTag("2_b", "b", PublishType::None)});
    batch({update("2_a", "a", {element(0, 1.0, 1000)})});
    batch({update("2_b", "b", {element(0, 1.0, 1000)})});
    // An empty round trip through the loop lets work that the batches queued behind themselves run
    // before the lists are checked for being empty.
    onLoop([] {});
    EXPECT_TRUE(handed->allTwins().empty());
    EXPECT_TRUE(handed->allSeries().empty());
    EXPECT_FALSE(log.contains(TRANSFERRED));
}

TEST_F(ApplicationLayerTest, TheTwinGoesOutOnTheNextBatchThenEveryBatchAndIntervalSendsASeries) {
    define({cloudTag("2_Level", "Level", PublishType::Change), cloudTag("2_Arr", "Arr", PublishType::Change, 0, 3),
            cloudTag("2_Tick", "Tick", PublishType::Interval, 0),
            cloudTag("2_Slow", "Slow", PublishType::Interval, 100'000),
            cloudTag("2_Other", "Other", PublishType::None)});
    // An assertion that ends the test, as the next lines dereference the pointer.
    ASSERT_NE(handed->tagInfo, nullptr);
    EXPECT_TRUE(handed->tagInfo->isArray("2_Arr"));
    EXPECT_FALSE(handed->tagInfo->isArray("2_Level"));
    EXPECT_FALSE(handed->tagInfo->isArray("2_Other"));
    onLoop([] {});
    EXPECT_TRUE(handed->allTwins().empty()) << "the twin waits for a batch";

    // A batch without any cloud tag sends the twin with the values read at
    // the definitions update.
    batch({update("2_Other", "Other", {element(0, 9.0, 1000)})});
    auto const twins = handed->allTwins();
    ASSERT_EQ(twins.size(), 1u);
    // The twin is ordered by tag id, not by definition, and leaves out 2_Other, which is not
    // published. The indexes below rest on that order: 0 is Arr and 1 is Level.
    ASSERT_THAT(ids(twins[0]), ::testing::ElementsAre("2_Arr", "2_Level", "2_Slow", "2_Tick"));
    EXPECT_EQ(twins[0][0].name, "Arr");
    EXPECT_EQ(twins[0][0].values.size(), 3u);
    // No batch has carried Level yet, so 0.0 is the value the cache gave at the definitions
    // update.
    EXPECT_EQ(twins[0][1].values.at(0).value, TagValue{0.0});

    ASSERT_TRUE(log.waitFor(TRANSFERRED, 10s)) << log.dump();
    ASSERT_TRUE(eventually([&] { return !handed->seriesWith("2_Level").empty(); }, 10s));
    // The first series of the tags published on change holds both of them, although no batch has
    // brought either a value.
    EXPECT_THAT(ids(handed->seriesWith("2_Level").at(0)), ::testing::ElementsAre("2_Arr", "2_Level"));

    // Every batch sends the tags published on change, changed or not; an
    // element beyond the tag's size is ignored.
    auto const before = handed->seriesWith("2_Level").size();
    batch({update("2_Level", "Level", {element(0, 5.0, 2000), element(4, 6.0, 2000)})});
    ASSERT_TRUE(eventually([&] { return handed->seriesWith("2_Level").size() == before + 1; }, 10s));
    auto const latest = handed->seriesWith("2_Level").back();
    // Level is at index 1 because Arr sorts before it. Only element 0 is there: element 4 lies
    // beyond a tag of one element.
    EXPECT_EQ(latest.at(1).values.size(), 1u);
    EXPECT_EQ(latest.at(1).values.at(0).value, TagValue{5.0});
    EXPECT_EQ(latest.at(1).values.at(0).timestamp, at(2000));
    // This batch holds no published tag at all, and the series with Level still goes out once
    // more.
    batch({update("2_Other", "Other", {element(0, 10.0, 3000)})});
    ASSERT_TRUE(eventually([&] { return handed->seriesWith("2_Level").size() == before + 2; }, 10s));

    // The interval tag of 0 s goes out at every check; the one of 100000 s
    // only at the first.
    ASSERT_TRUE(eventually([&] { return handed->seriesWith("2_Tick").size() >= 3; }, 10s));
    EXPECT_EQ(handed->seriesWith("2_Slow").size(), 1u);
    for (auto const& records : handed->seriesWith("2_Tick")) {
        // A subset, since the first of these series may hold both tags and the later ones hold
        // 2_Tick alone. It also shows that tags published on change do not travel with the
        // interval tags.
        EXPECT_THAT(ids(records), ::testing::IsSubsetOf({"2_Slow", "2_Tick"}));
    }
    EXPECT_EQ(handed->allTwins().size(), 1u);
    EXPECT_EQ(log.count(TRANSFERRED), 1u);
}

// The values read at a definitions update are newer than the batches
// published before and still waiting behind it: the series after the twin
// must not send their older values as the current ones. A batch after them
// is taken as it is.
TEST_F(ApplicationLayerTest, BatchesQueuedBeforeTheSnapshotDoNotUndoIt) {
    std::vector<TagDefinition> const definitions{cloudTag("2_Level", "Level", PublishType::Change)};
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(definitions);
    broker->getTagUpdatedHandler()->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(
        std::vector<TagUpdate>{update("2_Level", "Level", {element(0, 95.0, 3000)})}));
    // The cache must hold 95 before the connector reads it; otherwise the snapshot itself could
    // have the value from before the update, and the test would fail for the wrong reason.
    ASSERT_TRUE(eventually(
        [&] { return broker->getTagCacheService()->readAll(std::nullopt).at(0).values.at(0).value == TagValue{95.0}; },
        10s));
    // The connector's loop is held until the update and the older batch are
    // queued.
    std::promise<void> open;
    // The loop blocks in this call until the promise is set. share() turns the future into one
    // that can be copied, as a callable kept in a std::function has to be.
    loop->callInContext([gate = open.get_future().share()] { gate.wait(); });
    loop->callInContext([&] { application->onTagDefinitionsUpdated(definitions); });
    auto const older = std::make_shared<std::vector<TagUpdate> const>(
        std::vector<TagUpdate>{update("2_Level", "Level", {element(0, 20.0, 2000)})});
    loop->callInContext([&] { application->onTagsUpdated(older); });
    // The loop now runs the definitions update, which reads 95 at time 3000, and then the batch
    // with 20 at time 2000, which was already waiting when that read took place. The first series
    // must carry 95.
    open.set_value();
    ASSERT_TRUE(eventually([&] { return !handed->seriesWith("2_Level").empty(); }, 10s));
    auto const first = handed->seriesWith("2_Level").at(0).at(0).values.at(0);
    EXPECT_EQ(first.value, TagValue{95.0});
    EXPECT_EQ(first.timestamp, at(3000));

    // Its time, 2000, is older than the snapshot's 3000, and yet 40 has to be taken. What decides
    // is that the batch was queued after the snapshot, not its timestamp: a source whose clock has
    // been set back must still get through.
    batch({update("2_Level", "Level", {element(0, 40.0, 2000)})});
    ASSERT_TRUE(eventually([&] { return handed->seriesWith("2_Level").size() >= 2; }, 10s));
    EXPECT_EQ(handed->seriesWith("2_Level").back().at(0).values.at(0).value, TagValue{40.0});
}

TEST_F(ApplicationLayerTest, NoSeriesLeavesWhileTheTwinDrains) {
    define({cloudTag("2_Level", "Level", PublishType::Change)});
    // Set before the batch, because the batch sends the twin and the wait for the buffer to empty
    // begins there.
    handed->buffered = true;
    batch({update("2_Level", "Level", {element(0, 1.0, 1000)})});
    ASSERT_EQ(handed->allTwins().size(), 1u);
    // Sends neither a second twin nor a series, but its value is kept: the first series after the
    // drain carries 2.0, not the 1.0 of the batch that sent the twin.
    batch({update("2_Level", "Level", {element(0, 2.0, 2000)})});
    onLoop([] {});
    EXPECT_TRUE(handed->allSeries().empty());
    EXPECT_FALSE(log.contains(TRANSFERRED));

    handed->buffered = false;
    ASSERT_TRUE(log.waitFor(TRANSFERRED, 10s)) << log.dump();
    ASSERT_TRUE(eventually([&] { return !handed->allSeries().empty(); }, 10s));
    EXPECT_EQ(handed->allSeries().at(0).at(0).values.at(0).value, TagValue{2.0});
}

// The buffer also empties when the endpoint refused a twin property for
// good: that twin was not transferred, and the log must not say it was.
TEST_F(ApplicationLayerTest, ATwinWithADroppedPropertyIsNotReportedAsTransferred) {
    define({cloudTag("2_a", "a", PublishType::Change), cloudTag("2_b", "b", PublishType::Change)});
    // The drop count is a running total over the connector's life. Starting from 3 shows that the
    // report takes the difference over this twin, 4 - 3 = 1 of its 2 properties, and not the
    // total.
    handed->dropped = 3;
    handed->buffered = true;
    batch({update("2_a", "a", {element(0, 1.0, 1000)})});
    ASSERT_EQ(handed->allTwins().size(), 1u);
    // The drop is counted before the buffer is reported empty. In the other order a check between
    // the two lines would find an empty buffer with no drop and log a full transfer.
    handed->dropped = 4;
    handed->buffered = false;
    ASSERT_TRUE(log.waitFor("grpc-connector: twin properties not all transferred: 1 of 2 dropped", 10s)) << log.dump();
    // The series follow all the same: the dropped property cannot be sent.
    ASSERT_TRUE(eventually([&] { return !handed->allSeries().empty(); }, 10s));
    EXPECT_FALSE(log.contains(TRANSFERRED)) << log.dump();
}

TEST_F(ApplicationLayerTest, ANewerDefinitionsUpdateDuringTheDrainGetsItsOwnTwin) {
    // The first update prepares a twin of 2_a alone, which the second replaces before any batch
    // has sent it.
    define({cloudTag("2_a", "a", PublishType::Change)});
    define({cloudTag("2_a", "a", PublishType::Change), cloudTag("2_b", "b", PublishType::Change)});
    handed->buffered = true;
    batch({update("2_a", "a", {element(0, 1.0, 1000)})});
    // Two updates without a batch between them: one twin, the second's.
    ASSERT_EQ(handed->allTwins().size(), 1u);
    EXPECT_THAT(ids(handed->allTwins()[0]), ::testing::ElementsAre("2_a", "2_b"));

    // While that twin drains, a third update prepares a newer twin. The
    // older wait must not skip it by moving on to the series.
    define({cloudTag("2_c", "c", PublishType::Change)});
    // From here the wait for the older twin can end at any check, before or after the batch below.
    // In both cases the twin of 2_c has to go out first.
    handed->buffered = false;
    batch({update("2_c", "c", {element(0, 1.0, 1000)})});
    auto const twins = handed->allTwins();
    ASSERT_EQ(twins.size(), 2u);
    EXPECT_THAT(ids(twins[1]), ::testing::ElementsAre("2_c"));
    ASSERT_TRUE(log.waitFor(TRANSFERRED, 10s)) << log.dump();
    ASSERT_TRUE(eventually([&] { return !handed->seriesWith("2_c").empty(); }, 10s));
    // One line for two twins: the older one, overtaken by the third update, is not reported on its
    // own.
    EXPECT_EQ(log.count(TRANSFERRED), 1u);
}

// The connector reads the tags it publishes, not the project: a read of
// every tag copied a project near the element limit on the tag cache's loop
// at every change of the definitions.
class ApplicationLayerReadTest : public ApplicationLayerFixture {
protected:
    ApplicationLayerReadTest() : ApplicationLayerFixture(standin("tag-cache")) {}
};

TEST_F(ApplicationLayerReadTest, DefinitionsReadOnlyThePublishedTags) {
    std::vector<TagDefinition> const definitions{
        tagDefinition("2_Big", "Big", TagType::Numeric, 65'536), cloudTag("2_Level", "Level", PublishType::Change),
        cloudTag("2_Tick", "Tick", PublishType::Interval, 1), cloudTag("2_Other", "Other", PublishType::None)};
    loop->callInContextReturn<bool>([&] {
        application->onTagDefinitionsUpdated(definitions);
        return true;
    });
    EXPECT_EQ(calls(cache).count("readAll"), 0u);
    ASSERT_EQ(calls(cache).count("read"), 1u);
    // The ids are the second argument of the read. They are sorted before the comparison because
    // their order is not part of what is tested.
    auto ids = std::get<1>(calls(cache).lastArguments<std::optional<std::uint32_t>, std::vector<std::string>>("read"));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"2_Level", "2_Tick"}));
}

TEST(ApplicationLayerTiming, TheNextCheckKeepsThePeriodFromTheStartOfTheLastOne) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        std::chrono::nanoseconds elapsed;
        std::uint64_t period;
        std::uint64_t delay;
    };
    auto const start = Clock::now();
    // Elapsed time counts in whole milliseconds, rounded down: 999,999 ns is 0 ms and leaves the
    // full 1000, and 300.4 ms leaves 1000 - 300 = 700. Once the period has passed the delay is 0:
    // after 5000 ms an unsigned 1000 - 5000 would wrap to a huge wait.
    for (auto const& [elapsed, period, delay] : std::vector<Case>{{0ns, 1000, 1000},
                                                                  {999'999ns, 1000, 1000},
                                                                  {1'000'000ns, 1000, 999},
                                                                  {300'400'000ns, 1000, 700},
                                                                  {1'000'000'000ns, 1000, 0},
                                                                  {5'000'000'000ns, 1000, 0}}) {
        EXPECT_EQ(ApplicationLayer::getNextTriggerDelay(start, start + elapsed, period), delay) << elapsed.count();
    }
}

TEST(ApplicationLayerOptions, TheClientOptionsComeFromTheConfigurationWithTheirDefaults) {
    auto const defaults = ApplicationLayer::readClientOptions({});
    EXPECT_EQ(defaults.endpoint, "127.0.0.1:7319");
    EXPECT_EQ(defaults.messageBufferSize, 1000u);
    EXPECT_EQ(defaults.singleMessageTimeout, 5000u);
    EXPECT_EQ(defaults.seriesMessageTimeout, 5000u);
    EXPECT_EQ(defaults.twinName, "tag-editor");
    EXPECT_EQ(defaults.retryMessageSendTime, 10000u);

    // A number given as text is read as a number, so "25" gives 25.
    auto const given = ApplicationLayer::readClientOptions({{"grpcEndpoint", TagValue{"10.0.0.5:9000"}},
                                                            {"messageBufferSize", TagValue{"25"}},
                                                            {"twinName", TagValue{"line-3"}},
                                                            {"retryMessageSendTime", TagValue{true}}});
    EXPECT_EQ(given.endpoint, "10.0.0.5:9000");
    EXPECT_EQ(given.messageBufferSize, 25u);
    EXPECT_EQ(given.twinName, "line-3");
    EXPECT_EQ(given.retryMessageSendTime, 10000u) << "a boolean reads as the default";

    // A buffer size that is negative or too large throws, where a call timeout out of range only
    // falls back to its default with a warning.
    for (auto const& bad : {TagValue{-1}, TagValue{"-5"}, TagValue{5'000'000'000.0}}) {
        EXPECT_THROW(ApplicationLayer::readClientOptions({{"messageBufferSize", bad}}), std::length_error)
            << bad.toString();
    }
}

// A call timeout beyond a day (10^13 ms, say) would overflow the call's
// deadline; it gives the default, with a warning naming the key.
TEST(ApplicationLayerOptions, CallTimeoutsBeyondADayGiveTheDefaultWithAWarning) {
    LogCapture log;
    for (auto const* key : {"singleMessageTimeout", "seriesMessageTimeout"}) {
        SCOPED_TRACE(key);
        auto const read = [key](TagValue const& value) {
            auto const options = ApplicationLayer::readClientOptions({{key, value}});
            // The key is a char pointer, so it is made a std::string to compare the characters and
            // not the addresses.
            return std::string(key) == "singleMessageTimeout" ? options.singleMessageTimeout
                                                              : options.seriesMessageTimeout;
        };
        log.clear();
        EXPECT_EQ(read(TagValue{"10000000000000"}), 5000u);
        // The largest value 64 bits hold: adding anything to it would wrap round, so it must be
        // turned down before any deadline is worked out.
        EXPECT_EQ(read(TagValue{"18446744073709551615"}), 5000u);
        EXPECT_TRUE(log.contains(fmt::format("\"{}\" is outside 0 to 86400000", key))) << log.dump();
        log.clear();
        // Both ends of the range belong to it: 24 * 60 * 60 * 1000 = 86,400,000 ms is taken as it
        // is, and so is 0, neither with a warning.
        EXPECT_EQ(read(TagValue{86'400'000}), 86'400'000u);
        EXPECT_EQ(read(TagValue{0}), 0u);
        EXPECT_FALSE(log.contains(key)) << log.dump();
    }
}

// A period of 0 would spin the loop's timers: below 100 ms the default is
// taken, with a warning naming the key.
TEST(ApplicationLayerOptions, PeriodsBelow100MsGiveTheDefaultWithAWarningNamingTheKey) {
    LogCapture log;
    struct Case {
        char const* key;
        TagValue value;
        std::uint64_t expected;
        bool warned;
    };
    // The three periods are read in two places: retryMessageSendTime with the client options, the
    // other two when an application layer is constructed. That layer is never started, so it gets
    // by without a broker.
    auto const read = [](ConfigurationMap const& configuration, std::string const& key) -> std::uint64_t {
        if (key == "retryMessageSendTime")
            return ApplicationLayer::readClientOptions(configuration).retryMessageSendTime;
        auto const loop = std::make_shared<ServiceAsioHandler>(ServiceName{"grpc-connector"});
        ApplicationLayer application(nullptr, configuration, loop,
                                     std::make_unique<RecordingMessageLayer>(std::make_shared<Handed>()));
        loop->stop();
        return key == "sendUpdateRate" ? application.sendUpdateRateMs() : application.retrySendUpdateRateMs();
    };
    // The lower limit is inclusive: 99 gives the default and 100 is kept. "-5" and "50" are
    // numbers out of range and are warned about, while "x" is no number at all and gives the
    // default without this warning.
    for (auto const& [key, value, expected, warned] : std::vector<Case>{
             {"sendUpdateRate", TagValue{0}, 1000, true},
             {"sendUpdateRate", TagValue{99}, 1000, true},
             {"sendUpdateRate", TagValue{"-5"}, 1000, true},
             {"sendUpdateRate", TagValue{100}, 100, false},
             {"retrySendUpdateRate", TagValue{0}, 2000, true},
             {"retrySendUpdateRate", TagValue{"50"}, 2000, true},
             {"retrySendUpdateRate", TagValue{250}, 250, false},
             {"retryMessageSendTime", TagValue{0}, 10000, true},
             {"retryMessageSendTime", TagValue{99}, 10000, true},
             {"retryMessageSendTime", TagValue{100}, 100, false},
             {"retryMessageSendTime", TagValue{"x"}, 10000, false},
         }) {
        SCOPED_TRACE(std::string(key) + " " + value.toString());
        log.clear();
        EXPECT_EQ(read({{key, value}}, key), expected);
        // The text stops before the upper limit, so one pattern serves all three keys whatever
        // their maximum is.
        auto const line =
            fmt::format("grpc-connector: Configuration value {} of \"{}\" is outside 100 to", value.toString(), key);
        // Compared with the expected flag, so a warning for an accepted value fails the test just
        // as a missing one does.
        EXPECT_EQ(log.contains(line), warned) << log.dump();
        if (warned) {
            EXPECT_TRUE(log.contains(fmt::format("; the default {} is used", expected))) << log.dump();
        }
    }
}
