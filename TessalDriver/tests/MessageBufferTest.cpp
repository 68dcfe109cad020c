#include "ostrel/testing/DriverTestSupport.hpp"

#include "ostrel/driver/MessageBuffer.hpp"

#include <gtest/gtest.h>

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
    // Wait for the thread's first (empty) check to pass, then fill one period.
    std::this_thread::sleep_for(50ms);
    buffer.addMessage(update("a"));
    buffer.addMessage(update("b"));
    buffer.addMessage(update("c"));
    ASSERT_TRUE(subscriber->waitForUpdates(3));
    auto const batches = subscriber->batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(ids(*batches[0].batch), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(batches[0].thread, "driver-modbu-mb");

    buffer.addMessage(update("d"));
    ASSERT_TRUE(subscriber->waitForUpdates(4));
    EXPECT_EQ(ids(*subscriber->batches().back().batch), (std::vector<std::string>{"d"}));

    // Nothing collected, nothing published; a list kept by a subscriber
    // stays as it was published.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(subscriber->batches().size(), 2u);
    EXPECT_EQ(ids(*subscriber->batches()[0].batch), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(MessageBufferTest, BatchesFollowEachOtherAtTheBufferTime) {
    MessageBuffer buffer("driver-opcua", 100, host.broker);
    auto const end = std::chrono::steady_clock::now() + 800ms;
    int i = 0;
    while (std::chrono::steady_clock::now() < end) {
        buffer.addMessage(update(std::to_string(i++)));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(subscriber->waitForUpdates(static_cast<std::size_t>(i)));
    auto const batches = subscriber->batches();
    EXPECT_GE(batches.size(), 5u);
    EXPECT_LE(batches.size(), 10u);
    for (std::size_t k = 1; k < batches.size(); ++k) {
        EXPECT_GE(batches[k].at - batches[k - 1].at, 90ms);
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
    buffer.addUpdate("b", "short", std::span(&one, 1));
    ASSERT_TRUE(subscriber->waitForUpdates(1));
    auto const batch = subscriber->batches().at(0).batch;
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ(batch->front(), (TagUpdate{"b", "short", std::nullopt, {one}}));
    // It is the earlier update's storage that took the new content.
    EXPECT_GE(batch->front().values.capacity(), 3u);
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
    auto const before = std::chrono::steady_clock::now();
    { MessageBuffer slow("driver-slow", 60000, host.broker); }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}
