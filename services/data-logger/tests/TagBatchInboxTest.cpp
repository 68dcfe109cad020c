#include "TagBatchInbox.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>
#include <unordered_set>

namespace OstrelIot::DataLogger {
namespace {

using namespace std::chrono_literals;

TimePoint at(std::int64_t milliseconds) { return TimePoint{std::chrono::milliseconds{milliseconds}}; }

// One batch as a driver publishes it: every tag once, one element each, the
// value telling the round.
TagUpdateBatch round(int tags, int number, TagState state = TagState::OK) {
    std::vector<TagUpdate> updates;
    for (int tag = 0; tag < tags; ++tag) {
        TagUpdate update;
        update.id = "2_" + std::to_string(tag);
        update.values.emplace_back(0U, static_cast<double>(number), at(number), state);
        updates.push_back(std::move(update));
    }
    return std::make_shared<std::vector<TagUpdate> const>(std::move(updates));
}

// Per "<tag>_<index>" the values in the order the logger would see them.
std::map<std::string, std::vector<double>> seen(std::vector<TagUpdateBatch> const& batches) {
    std::map<std::string, std::vector<double>> result;
    for (auto const& batch : batches) {
        for (auto const& update : *batch) {
            for (auto const& value : update.values) {
                result[update.id + "_" + std::to_string(value.index)].push_back(value.value.get<double>());
            }
        }
    }
    return result;
}

TEST(TagBatchInbox, BatchesWithinTheBoundArriveWholeInOrderWithOneTurnAsked) {
    TagBatchInbox inbox(100);
    EXPECT_TRUE(inbox.add(round(10, 1)));
    EXPECT_FALSE(inbox.add(round(10, 2))) << "one turn of the loop takes both";
    EXPECT_FALSE(inbox.add(nullptr));
    auto const taken = inbox.take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(seen(taken)["2_3_0"], (std::vector<double>{1, 2}));
    EXPECT_EQ(inbox.figures().mergedValues, 0u);
    EXPECT_TRUE(inbox.add(round(10, 3))) << "taken, the inbox asks for a turn again";
}

// Past the bound only the logged tags are merged: the batch of a project's
// definitions holds every element of it, and merging the others cost the
// publisher's thread seconds for values the logger passes over.
TEST(TagBatchInbox, PastTheBoundOnlyTheLoggedTagsAreMerged) {
    TagBatchInbox inbox(5);
    inbox.mergeOnly(std::make_shared<std::unordered_set<std::string> const>(std::unordered_set<std::string>{"2_3"}));
    inbox.add(round(10, 1));
    inbox.add(round(10, 2));
    auto const taken = seen(inbox.take());
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.at("2_3_0"), (std::vector<double>{2}));
    // Without the list of logged tags every tag is merged.
    inbox.mergeOnly(nullptr);
    inbox.add(round(10, 3));
    EXPECT_EQ(seen(inbox.take()).size(), 10u);
}

// A burst far past the bound: what is held stays near the bound, the logger
// gets the newest value of every element, and the merge is reported once.
TEST(TagBatchInbox, ABurstPastTheBoundIsMergedToTheNewestValuePerElementAndReported) {
    OstrelIot::Testing::LogCapture log;
    constexpr int tagCount = 50;
    constexpr int roundCount = 1000;
    TagBatchInbox inbox(4 * tagCount);
    for (int number = 1; number <= roundCount; ++number) inbox.add(round(tagCount, number));
    EXPECT_LE(inbox.figures().heldValuesMax, 5u * tagCount) << "the bound and the batch that went past it";

    auto const taken = inbox.take();
    auto const values = seen(taken);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(tagCount));
    for (auto const& [element, list] : values) EXPECT_EQ(list, std::vector<double>{roundCount}) << element;
    EXPECT_EQ(inbox.figures().mergedValues, static_cast<std::uint64_t>(tagCount) * (roundCount - 1));
    EXPECT_EQ(log.count("values merged into newer values of their element"), 1u);
    EXPECT_TRUE(log.contains(std::to_string(tagCount * (roundCount - 1)) + " values merged"))
        << ::testing::PrintToString(log.texts());

    // Within the minute another merge counts but writes no second line.
    for (int number = 1; number <= 10; ++number) inbox.add(round(tagCount, number));
    inbox.take();
    EXPECT_EQ(log.count("values merged"), 1u);
}

// Few values can be many bytes: a text written again and again is merged
// once the held batches pass the bound in bytes, and the logger still gets
// each element's newest text.
TEST(TagBatchInbox, LongTextsPastTheByteBoundAreMergedToTheNewestTextPerElement) {
    OstrelIot::Testing::LogCapture log;
    constexpr std::size_t bound = 1024 * 1024;
    constexpr std::size_t textSize = 100 * 1024;
    TagBatchInbox inbox(100'000, bound);
    for (int number = 0; number < 100; ++number) {
        TagUpdate update;
        update.id = "3_" + std::to_string(number % 2);
        update.values.push_back(TagFieldValue{0, TagValue{std::string(textSize, static_cast<char>('a' + number % 26))},
                                              at(number), TagState::OK});
        inbox.add(std::make_shared<std::vector<TagUpdate> const>(std::vector<TagUpdate>{std::move(update)}));
    }
    EXPECT_LE(inbox.figures().heldBytesMax, bound + textSize + 1024);
    auto const taken = inbox.take();
    std::map<std::string, std::vector<std::string>> texts;
    for (auto const& batch : taken) {
        for (auto const& update : *batch) {
            for (auto const& value : update.values) texts[update.id].push_back(value.value.get<std::string>());
        }
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts["3_0"].back(), std::string(textSize, 'a' + 98 % 26));
    EXPECT_EQ(texts["3_1"].back(), std::string(textSize, 'a' + 99 % 26));
    EXPECT_LE(texts["3_0"].size() + texts["3_1"].size(), 12u) << "what was held before the bound, and the merge";
    EXPECT_TRUE(log.contains("values merged into newer values of their element"));
}

// What the logger would pass over (no connection) must not take the place
// of a value it logs (out of range it does log); the elements of an array
// keep their own values.
TEST(TagBatchInbox, AMergeKeepsTheNewestLoggableValueOfEachElement) {
    TagBatchInbox inbox(1);
    TagUpdate array;
    array.id = "3_1";
    array.sessionId = 4;
    for (std::uint32_t index = 0; index < 3; ++index) {
        array.values.push_back(TagFieldValue{index, TagValue{10.0 + index}, at(1), TagState::OK});
    }
    inbox.add(std::make_shared<std::vector<TagUpdate> const>(std::vector<TagUpdate>{array}));
    inbox.add(round(2, 5));
    inbox.add(round(2, 6, TagState::COMMUNICATION_ERROR));
    array.values = {TagFieldValue{2, TagValue{22.0}, at(2), static_cast<TagState>(3)},
                    TagFieldValue{0, TagValue{20.0}, at(2), TagState::OK}};
    inbox.add(std::make_shared<std::vector<TagUpdate> const>(std::vector<TagUpdate>{array}));

    auto const taken = inbox.take();
    ASSERT_EQ(taken.size(), 1u) << "everything merged into one batch";
    EXPECT_EQ(seen(taken), (std::map<std::string, std::vector<double>>{
                               {"2_0_0", {5}}, {"2_1_0", {5}}, {"3_1_0", {20}}, {"3_1_1", {11}}, {"3_1_2", {22}}}));
    for (auto const& update : *taken.front()) {
        if (update.id == "3_1") {
            EXPECT_EQ(update.sessionId, std::optional<std::uint32_t>{4});
        }
    }
}

// An array whose first merged value is a later element (one element
// written, then the whole array published): every element keeps its newest
// value once, wherever it came first.
TEST(TagBatchInbox, AnArrayMergedAfterOneOfItsElementsKeepsEachElementOnce) {
    constexpr std::uint32_t SIZE = 65'536;
    TagBatchInbox inbox(1);
    auto const batch = [](std::vector<std::uint32_t> const& indexes, double value) {
        TagUpdate update;
        update.id = "2_200";
        for (auto const index : indexes)
            update.values.push_back(TagFieldValue{index, TagValue{value}, at(1), TagState::OK});
        return std::make_shared<std::vector<TagUpdate> const>(std::vector<TagUpdate>{update});
    };
    std::vector<std::uint32_t> all(SIZE);
    for (std::uint32_t index = 0; index < SIZE; ++index) all[index] = index;
    inbox.add(batch({7}, 1.0));
    inbox.add(batch({SIZE - 1}, 2.0));
    inbox.add(batch(all, 3.0));
    inbox.add(batch({7, 9}, 4.0));

    auto const taken = inbox.take();
    ASSERT_EQ(taken.size(), 1u);
    auto const values = seen(taken);
    ASSERT_EQ(values.size(), SIZE);
    for (auto const& [element, held] : values) {
        auto const expected = element == "2_200_7" || element == "2_200_9" ? 4.0 : 3.0;
        ASSERT_EQ(held, std::vector<double>{expected}) << element;
    }
}

// The loop the logger runs on, held by a long turn (a commit on a slow
// disk) while a publisher goes on: the inbox holds no more than its bound,
// and the turn it asked for brings the newest values.
TEST(TagBatchInbox, APublisherAheadOfABusyLoopIsHeldToTheBound) {
    constexpr int tagCount = 1000;
    constexpr int roundCount = 300;
    constexpr std::size_t bound = 20'000;
    TagBatchInbox inbox(bound);
    ServiceAsioHandler loop(ServiceName{"inbox-test"});
    std::promise<void> release;
    loop.callInContext([held = release.get_future().share()] { held.wait(); });

    std::promise<std::map<std::string, std::vector<double>>> delivered;
    std::thread publisher([&] {
        for (int number = 1; number <= roundCount; ++number) {
            if (inbox.add(round(tagCount, number))) {
                loop.callInContext([&] { delivered.set_value(seen(inbox.take())); });
            }
        }
    });
    publisher.join();
    EXPECT_LE(inbox.figures().heldValuesMax, bound + tagCount);
    release.set_value();

    auto answer = delivered.get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the loop took the held values";
    auto const values = answer.get();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(tagCount));
    for (auto const& [element, list] : values) ASSERT_EQ(list, std::vector<double>{roundCount}) << element;
    EXPECT_GT(inbox.figures().mergedValues, 0u);
}

// A turn asked of a loop that stopped never comes: a start begins afresh.
TEST(TagBatchInbox, ClearingMakesTheInboxAskForATurnAgain) {
    TagBatchInbox inbox(100);
    EXPECT_TRUE(inbox.add(round(3, 1)));
    EXPECT_FALSE(inbox.add(round(3, 2)));
    inbox.clear();
    EXPECT_TRUE(inbox.add(round(3, 3)));
    EXPECT_EQ(seen(inbox.take())["2_0_0"], std::vector<double>{3});
}

}  // namespace
}  // namespace OstrelIot::DataLogger
