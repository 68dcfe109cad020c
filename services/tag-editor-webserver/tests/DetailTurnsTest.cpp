// Single changes of tag definitions taken from the store's thread onto a
// real loop in turns, with a feed that fails for one of them.
#include "DetailTurns.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver {
namespace {

DetailTurns::Change created(std::string name) {
    TagDefinition definition;
    definition.id = name;
    definition.name = std::move(name);
    return {TagDefinitionUpdateType::Created, std::move(definition)};
}

// A change whose passing raises costs that change alone: the rest of its
// turn, the turns after it and the changes that come later all reach the
// feeds, in order.
TEST(DetailTurns, AChangeTheFeedsFailForIsPassedOverAndEveryOtherStillReachesThem) {
    constexpr std::size_t perTurn = 4;
    Testing::LogCapture log;
    auto loop = std::make_shared<ServiceAsioHandler>(ServiceName{"detail-turns"});
    DetailTurns turns(perTurn);
    std::mutex mutex;
    std::vector<std::string> passed;
    auto const pass = [&](DetailTurns::Change const& change) {
        if (change.second.name == "fails") throw std::runtime_error("out of memory");
        std::lock_guard lock(mutex);
        passed.push_back(change.second.name);
    };
    std::function<bool()> queueTurn = [&] {
        loop->callInContext([&] { turns.take(pass, queueTurn); });
        return true;
    };
    auto const passedSoFar = [&] {
        std::lock_guard lock(mutex);
        return passed;
    };
    // Held back until all wait, so that the failing one stands early in a
    // turn with more turns behind it.
    std::promise<void> held;
    loop->callInContext([release = held.get_future().share()] { release.wait(); });
    std::vector<std::string> expected;
    turns.put(created("first"), queueTurn);
    turns.put(created("fails"), queueTurn);
    for (std::size_t i = 0; i < 2 * perTurn; ++i) {
        expected.push_back("later " + std::to_string(i));
        turns.put(created(expected.back()), queueTurn);
    }
    expected.insert(expected.begin(), "first");
    held.set_value();
    ASSERT_TRUE(Testing::eventually([&] { return passedSoFar().size() == expected.size(); }, std::chrono::seconds(30)))
        << passedSoFar().size();
    EXPECT_EQ(passedSoFar(), expected);
    EXPECT_TRUE(log.contains("A change of tag \"fails\" did not reach the feeds: out of memory")) << log.dump();

    turns.put(created("after"), queueTurn);
    expected.push_back("after");
    ASSERT_TRUE(Testing::eventually([&] { return passedSoFar().size() == expected.size(); }, std::chrono::seconds(30)));
    EXPECT_EQ(passedSoFar(), expected);
    loop->stop();
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver
