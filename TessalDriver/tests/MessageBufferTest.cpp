#include "ostrel/testing/DriverTestSupport.hpp"

#include "ostrel/driver/MessageBuffer.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <map>

using namespace OstrelIot;
using namespace OstrelIot::DriverTesting;
using namespace std::chrono_literals;

namespace {

TagUpdate update(std::string id) {
    TagUpdate result;
    result.id = std::move(id);
    result.values.emplace_back().value = OstrelIot::TagValue(1.0);
    return result;
}

std::vector<std::string> ids(std::vector<TagUpdate> const& updates) {
    std::vector<std::string> result;
    for (auto const& entry : updates) result.push_back(entry.id);
    return result;
}

class MessageBufferTest : public ::testing::Test {
protected:
    MessageBufferTest() { host.load({subscriber}); }

    TestHost host;
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
};

}  // namespace

TEST_F(MessageBufferTest, UpdatesOfOnePeriodArriveAsOneBatchInOrderOnTheBufferThread) {
    MessageBuffer buffer("driver-modbus", 200, host.broker);
    // The publisher waits after each batch until the next period's updates
    // are all added, so that a slow machine cannot cut a period in two. Let
    // go before the buffer joins its thread.
    subscriber->holdBatches(true);
    struct LetGo {
        RecordingSubscriber& subscriber;
        ~LetGo() { subscriber.holdBatches(false); }
    } letGo{*subscriber};
    buffer.addMessage(update("first"));
    ASSERT_TRUE(eventually([&] { return subscriber->heldAfter(1); }, 20s));
    subscriber->forget();

    buffer.addMessage(update("a"));
    buffer.addMessage(update("b"));
    buffer.addMessage(update("c"));
    ASSERT_TRUE(eventually([&] { return subscriber->heldAfter(3); }, 20s));
    auto const batches = subscriber->batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(ids(*batches[0].batch), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(batches[0].thread, "driver-modbu-mb");

    buffer.addMessage(update("d"));
    ASSERT_TRUE(eventually([&] { return subscriber->heldAfter(4); }, 20s));
    EXPECT_EQ(ids(*subscriber->batches().back().batch), (std::vector<std::string>{"d"}));

    // Nothing collected, nothing published; a list kept by a subscriber
    // stays as it was published. The publisher goes free for a few periods:
    // a slow machine runs fewer of them, never more.
    subscriber->holdBatches(false);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(subscriber->batches().size(), 2u);
    EXPECT_EQ(ids(*subscriber->batches()[0].batch), (std::vector<std::string>{"a", "b", "c"}));
}

// Updates added every 5 ms until five batches have come, however long that
// takes: each batch comes a buffer time after the one before it (the
// publisher pauses that long after each), never sooner.
TEST_F(MessageBufferTest, BatchesFollowEachOtherAtTheBufferTime) {
    MessageBuffer buffer("driver-opcua", 100, host.broker);
    auto const giveUp = std::chrono::steady_clock::now() + 20s;
    int i = 0;
    while (subscriber->batches().size() < 5 && std::chrono::steady_clock::now() < giveUp) {
        buffer.addMessage(update(std::to_string(i++)));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(subscriber->waitForUpdates(static_cast<std::size_t>(i)));
    auto const batches = subscriber->batches();
    ASSERT_GE(batches.size(), 5u);
    std::vector<std::string> expected;
    for (int k = 0; k < i; ++k) expected.push_back(std::to_string(k));
    EXPECT_EQ(ids(subscriber->updates()), expected) << "every update once, in order";
    for (std::size_t k = 1; k < batches.size(); ++k) {
        EXPECT_GE(batches[k].at - batches[k - 1].at, 90ms) << "batch " << k;
    }
    EXPECT_EQ(batches[0].thread, "driver-opcua-mb");
}

TEST_F(MessageBufferTest, AReleasedBatchsUpdatesAreFilledInAnewWithExactlyTheNewContent) {
    MessageBuffer buffer("driver-modbus", 20, host.broker);
    std::vector<TagFieldValue> three(3);
    for (std::uint32_t i = 0; i < 3; ++i) three[i] = TagFieldValue{i, OstrelIot::TagValue("text " + std::to_string(i))};
    buffer.addMessage(TagUpdate{"a tag id longer than a short string", "a name longer than a short string", 7u, three});
    ASSERT_TRUE(subscriber->waitForUpdates(1));
    // The last holder lets go: the buffer takes the update back within a
    // few periods (of 20 ms; the wait leaves room for a loaded machine).
    subscriber->forget();
    std::this_thread::sleep_for(500ms);

    TagFieldValue const one{0, OstrelIot::TagValue(2.5), TimePoint(std::chrono::milliseconds(1000)),
                            OstrelIot::TagState::OK};
    std::vector<TagFieldValue> values{one};
    buffer.addUpdate("b", "short", values);
    // The driver gets the earlier update's list back, empty, to fill anew.
    EXPECT_TRUE(values.empty());
    EXPECT_GE(values.capacity(), 3u);
    ASSERT_TRUE(subscriber->waitForUpdates(1));
    auto const batch = subscriber->batches().at(0).batch;
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ(batch->front(), (TagUpdate{"b", "short", std::nullopt, {one}}));
    // It is the earlier update's texts that took the new content.
    EXPECT_GE(batch->front().id.capacity(), std::string("a tag id longer than a short string").size());
}

// The lists are sized to the batches: a burst far larger than the lists
// of the periods before it must still arrive whole and in order, with the
// exact content of every update (reused storage included), and the lists
// must not keep the burst's size once the periods are small again.
TEST_F(MessageBufferTest, ABurstLargerThanTheListsArrivesWholeAndTheListsShrinkBackToTheBatches) {
    MessageBuffer buffer("driver-modbus", 20, host.broker);
    auto const element = [](std::uint32_t index, double value) {
        return TagFieldValue{index, OstrelIot::TagValue(value), TimePoint(std::chrono::milliseconds(1000)),
                             OstrelIot::TagState::OK};
    };
    // Small periods whose lists come back to the buffer.
    for (std::size_t period = 1; period <= 5; ++period) {
        std::vector<TagFieldValue> one{element(0, 1.0)};
        buffer.addUpdate("small", "small", one);
        ASSERT_TRUE(subscriber->waitForUpdates(1));
        subscriber->forget();
    }

    constexpr std::size_t burst = 20'000;
    std::vector<TagUpdate> expected;
    expected.reserve(burst);
    for (std::size_t i = 0; i < burst; ++i) {
        // One to three elements, so that reused updates must take exactly
        // the new number of them.
        std::vector<TagFieldValue> values;
        for (std::uint32_t k = 0; k <= i % 3; ++k) values.push_back(element(k, static_cast<double>(i + k)));
        expected.push_back(TagUpdate{"tag " + std::to_string(i), "name " + std::to_string(i), std::nullopt, values});
        // The driver's own list is taken and given back empty.
        buffer.addUpdate(expected.back().id, expected.back().name, values);
    }
    ASSERT_TRUE(subscriber->waitForUpdates(burst, 20s));
    auto const received = subscriber->updates();
    ASSERT_EQ(received.size(), burst);
    for (std::size_t i = 0; i < burst; ++i) {
        ASSERT_EQ(received[i], expected[i]) << i;
    }

    // Small periods again: within a few of them the published lists have
    // the size of their batches, not of the burst.
    subscriber->forget();
    std::size_t capacity = 0;
    for (int period = 0; period < 4; ++period) {
        std::vector<TagFieldValue> one{element(0, 2.0 + period)};
        buffer.addUpdate("small", "small", one);
        ASSERT_TRUE(subscriber->waitForUpdates(1));
        capacity = subscriber->batches().back().batch->capacity();
        subscriber->forget();
    }
    EXPECT_LE(capacity, 64u);
}

// A period a little larger than those before it grows its list by
// doubling. Once the periods have their usual size again, the lists that go
// round must not keep that room: a steady flow of 10,000 updates would
// otherwise hold several lists two thirds empty.
TEST_F(MessageBufferTest, AListThatGrewForOneLargerPeriodGivesItsRoomBack) {
    MessageBuffer buffer("driver-modbus", 20, host.broker);
    // The publisher waits after each batch until the next period's updates
    // are all added, so that each period is one batch however long adding
    // them takes (under ThreadSanitizer on a loaded machine, longer than
    // the 20 ms between batches). Let go before the buffer joins its thread.
    subscriber->holdBatches(true);
    struct LetGo {
        RecordingSubscriber& subscriber;
        ~LetGo() { subscriber.holdBatches(false); }
    } letGo{*subscriber};
    // One period's updates; the batches they came in.
    auto const period = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<TagFieldValue> values{TagFieldValue{0, OstrelIot::TagValue(static_cast<double>(i))}};
            buffer.addUpdate("tag " + std::to_string(i), "name", values);
        }
        // The publisher goes on from the batch before (or from a part of
        // the first period) until it waits after this period's last update.
        EXPECT_TRUE(eventually([&] { return subscriber->heldAfter(count); }, 20s));
        auto batches = subscriber->batches();
        subscriber->forget();
        return batches;
    };
    constexpr std::size_t usual = 1000;
    for (int i = 0; i < 4; ++i) period(usual);
    period(usual + usual / 4);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        auto const batches = period(usual);
        ASSERT_EQ(batches.size(), 1u);
        ASSERT_EQ(batches[0].batch->size(), usual);
        // A few periods for the lists that went round to come back.
        if (i >= 3) {
            EXPECT_LE(batches[0].batch->capacity(), usual + 2 * (usual / 8 + 16));
        }
    }
}

TEST_F(MessageBufferTest, ThreadNamesKeepTwelveCharactersOfTheServiceName) {
    EXPECT_EQ(MessageBuffer::threadName("driver-cp8050"), "driver-cp805-mb");
    EXPECT_EQ(MessageBuffer::threadName("driver-modbus"), "driver-modbu-mb");
    EXPECT_EQ(MessageBuffer::threadName("drv"), "drv-mb");
}

TEST_F(MessageBufferTest, WithoutPauseEveryUpdateIsPublishedAtOnceAndDestructionIsPrompt) {
    {
        MessageBuffer buffer("driver-fast", 0, host.broker);
        buffer.addMessage(update("x"));
        ASSERT_TRUE(subscriber->waitForUpdates(1, 1s));
    }
    // A buffer that waited for its pause would take the whole minute; the
    // bound leaves a loaded machine half of it to start and end the thread.
    auto const before = std::chrono::steady_clock::now();
    { MessageBuffer slow("driver-slow", 60000, host.broker); }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

// A subscriber that takes its time while a driver keeps changing its tags:
// what waits for it stays within the bound, and every element still shows
// its newest value once the subscriber takes the batch.
TEST_F(MessageBufferTest, UpdatesCollectedForASlowSubscriberStayWithinTheirBytesAndKeepEachElementsNewestValue) {
    MessageBuffer buffer("driver-modbus", 10, host.broker);
    subscriber->holdBatches(true);
    buffer.addMessage(update("first"));
    ASSERT_TRUE(eventually([&] { return subscriber->heldAfter(1); }, 20s));

    // About 13 MB of texts, well past the bound: 64 tags changed 50 times
    // each, and one array tag whose rounds change one element in turn.
    constexpr int rounds = 50;
    constexpr int tags = 64;
    auto text = [](int round) {
        return std::string(4096, static_cast<char>('a' + round % 26)) + std::to_string(round);
    };
    for (int round = 0; round < rounds; ++round) {
        for (int tag = 0; tag < tags; ++tag) {
            std::vector<TagFieldValue> values(1);
            values[0].value = OstrelIot::TagValue(text(round));
            buffer.addUpdate("t" + std::to_string(tag), "", values);
        }
        std::vector<TagFieldValue> element(1);
        element[0].index = static_cast<std::uint32_t>(round % 3);
        element[0].value = OstrelIot::TagValue(text(round));
        buffer.addUpdate("array", "", element);
    }
    subscriber->holdBatches(false);
    ASSERT_TRUE(eventually([&] { return subscriber->batches().size() >= 2; }, 20s));

    auto const batches = subscriber->batches();
    ASSERT_EQ(batches.size(), 2u);
    auto const& collected = *batches[1].batch;
    std::size_t textBytes = 0;
    std::map<std::string, std::map<std::uint32_t, std::string>> shown;
    for (auto const& entry : collected) {
        for (auto const& element : entry.values) {
            auto const& value = std::get<std::string>(element.value.value);
            textBytes += value.size();
            shown[entry.id][element.index] = value;
        }
    }
    EXPECT_LE(textBytes, MessageBuffer::MAX_BATCH_BYTES);
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(tags + 1));
    for (int tag = 0; tag < tags; ++tag) {
        EXPECT_EQ(shown["t" + std::to_string(tag)], (std::map<std::uint32_t, std::string>{{0, text(rounds - 1)}}));
    }
    EXPECT_EQ(shown["array"], (std::map<std::uint32_t, std::string>{{0, text(48)}, {1, text(49)}, {2, text(47)}}));
}

// A merge looks each element of an older update up among the newer one's by
// index: whole arrays published while the subscriber takes its time cost
// the driver's thread their elements times a logarithm, not their elements
// squared (seconds a merge for an array of 65,536 elements before). The CPU
// bound is generous.
// g++ 12 at -O2 and above, once std::variant's move is inlined here,
// reports the text alternative of a value made from a number as maybe
// uninitialised: the variant holds the number, and its move never reads the
// text. The warning comes from the standard library's header where it was
// inlined: it is silenced for this test alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(MessageBufferTest, MergingWholeArraysCostsLittleMoreThanTheirElements) {
    MessageBuffer buffer("driver-modbus", 10, host.broker);
    subscriber->holdBatches(true);
    buffer.addMessage(update("first"));
    ASSERT_TRUE(eventually([&] { return subscriber->heldAfter(1); }, 20s));

    constexpr std::uint32_t elements = 65'536;
    constexpr int rounds = 12;
    auto const threadCpu = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    auto const before = threadCpu();
    for (int round = 0; round < rounds; ++round) {
        std::vector<TagFieldValue> values(elements);
        for (std::uint32_t index = 0; index < elements; ++index) {
            values[index].index = index;
            values[index].value = OstrelIot::TagValue(static_cast<double>(round));
        }
        buffer.addUpdate("array", "", values);
    }
    auto const spent = threadCpu() - before;
    subscriber->holdBatches(false);
    ASSERT_TRUE(eventually([&] { return subscriber->batches().size() >= 2; }, 20s));

    std::map<std::uint32_t, double> shown;
    auto const batches = subscriber->batches();
    for (std::size_t b = 1; b < batches.size(); ++b) {
        for (auto const& entry : *batches[b].batch) {
            for (auto const& element : entry.values) shown[element.index] = std::get<double>(element.value.value);
        }
    }
    ASSERT_EQ(shown.size(), elements);
    EXPECT_TRUE(std::all_of(shown.begin(), shown.end(), [](auto const& each) { return each.second == rounds - 1; }));
    EXPECT_LT(spent, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms";
}
#pragma GCC diagnostic pop
