#include "ostrel/core/TagBatchesWaiting.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/ServiceRuntime.hpp"
#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/Sanitizers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace OstrelIot {
namespace {

using namespace std::chrono_literals;

TimePoint at(std::int64_t milliseconds) { return TimePoint{std::chrono::milliseconds{milliseconds}}; }

using Testing::HEAP_FIGURES;

TagUpdate update(std::string id, std::optional<std::uint32_t> session, std::uint32_t index, TagValue value,
                 std::int64_t time) {
    return TagUpdate{std::move(id), "", session, {TagFieldValue{index, std::move(value), at(time), TagState::OK}}};
}

TagUpdateBatch batchOf(std::vector<TagUpdate> updates) {
    return std::make_shared<std::vector<TagUpdate> const>(std::move(updates));
}

// Per "<tag>/<session>/<index>" the values in the order the loop sees them.
using Seen = std::map<std::string, std::vector<TagValue>>;
void see(Seen& seen, std::vector<TagUpdate> const& batch) {
    for (auto const& update : batch) {
        for (auto const& value : update.values) {
            auto const session = update.sessionId ? std::to_string(*update.sessionId) : "-";
            seen[update.id + "/" + session + "/" + std::to_string(value.index)].push_back(value.value);
        }
    }
}

// A session's own tag has a value per session: a merge keeps each
// session's newest, never one session's value for another's.
TEST(TagBatchesWaiting, AMergeKeepsTheNewestValuePerElementAndPerSession) {
    TagBatchesWaiting waiting("test", {1, TagBatchesWaiting::MAX_HELD_BYTES});
    constexpr std::uint64_t ROUND = 1;
    waiting.put(batchOf({update("3_1", 7u, 0, 1.0, 1), update("3_1", 8u, 0, 10.0, 1), update("2_1", {}, 2, 5.0, 1)}),
                ROUND);
    waiting.put(batchOf({update("3_1", 7u, 0, 2.0, 2), update("2_1", {}, 0, 6.0, 2)}), ROUND);
    waiting.put(batchOf({update("3_1", 8u, 0, 20.0, 3), update("2_1", {}, 2, 7.0, 3)}), ROUND);
    Seen seen;
    for (auto const& batch : waiting.take()) see(seen, *batch);
    EXPECT_EQ(seen, (Seen{{"3_1/7/0", {2.0}}, {"3_1/8/0", {20.0}}, {"2_1/-/2", {7.0}}, {"2_1/-/0", {6.0}}}));
    EXPECT_GT(waiting.figures().mergedValues, 0u);
}

// A loop's core that keeps what it is handed: per element the values in
// order.
struct Receiver {
    Seen seen;
    std::size_t batches = 0;
};

// A service's loop held by a long turn (a commit on a slow disk, a
// debugger) while a driver publishes long texts as fast as it can: what
// waits for the loop stays within the holder's bound, in its count and on
// the heap, however many batches come; once the loop goes on it has the
// newest value of every element, the last it sees of each.
TEST(TagBatchesWaiting, BatchesPostedToAHeldLoopStayWithinTheBoundAndTheNewestArrive) {
    constexpr std::size_t TEXT = 16 * 1024;
    constexpr std::size_t BATCHES = 4 * TagBatchesWaiting::MAX_HELD_BYTES / TEXT;
    constexpr std::uint32_t NUMBERS = 64;
    TagBatchesWaiting waiting("test");
    ServiceRuntime<Receiver> runtime;
    auto loop = std::make_shared<ServiceAsioHandler>(ServiceName{"batches-test"});
    runtime.start(loop, std::make_unique<Receiver>());
    std::promise<void> entered, release;
    loop->callInContext([&entered, held = release.get_future().share()] {
        entered.set_value();
        held.wait();
    });
    entered.get_future().wait();

    auto const post = [&](TagUpdateBatch const& batch) {
        runtime.postBatch(waiting, batch, [](Receiver& receiver, TagUpdateBatch const& taken) {
            ++receiver.batches;
            see(receiver.seen, *taken);
        });
    };
    Testing::MemoryPeak heap;
    std::size_t heldPeak = 0;
    for (std::size_t i = 1; i <= BATCHES; ++i) {
        std::vector<TagUpdate> updates{
            update("3_4", {}, 0, std::string(TEXT, static_cast<char>('a' + i % 26)), static_cast<std::int64_t>(i))};
        for (std::uint32_t index = 0; index < NUMBERS; ++index) {
            updates.push_back(update("2_2", {}, index, static_cast<double>(i), static_cast<std::int64_t>(i)));
        }
        post(batchOf(std::move(updates)));
        if (i % 64 == 0) {
            heldPeak = std::max(heldPeak, waiting.heldBytes());
            heap.sample();
        }
    }
    // Within the bound, and one batch more: the one that passed it.
    EXPECT_LE(heldPeak, TagBatchesWaiting::MAX_HELD_BYTES + TEXT + NUMBERS * 128);
    if (HEAP_FIGURES) {
        EXPECT_LT(heap.growth(), 2 * TagBatchesWaiting::MAX_HELD_BYTES);
    }

    release.set_value();
    auto const seen = runtime.query<Seen>([](Receiver& receiver) { return receiver.seen; });
    ASSERT_EQ(seen.size(), NUMBERS + 1);
    EXPECT_EQ(seen.at("3_4/-/0").back(), TagValue(std::string(TEXT, static_cast<char>('a' + BATCHES % 26))));
    for (std::uint32_t index = 0; index < NUMBERS; ++index) {
        EXPECT_EQ(seen.at("2_2/-/" + std::to_string(index)).back(), TagValue(static_cast<double>(BATCHES))) << index;
    }
    runtime.stop();
}

}  // namespace
}  // namespace OstrelIot
