#include "ostrel/core/DefinitionIndex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace OstrelIot;

namespace {

// Where an item was freed.
class Releases {
public:
    void note() {
        {
            std::lock_guard lock(mutex);
            where = std::this_thread::get_id();
        }
        noted.notify_all();
    }
    std::optional<std::thread::id> freedOn() {
        std::lock_guard lock(mutex);
        return where;
    }
    // A loaded machine only makes the release thread later.
    std::optional<std::thread::id> waitForRelease() {
        std::unique_lock lock(mutex);
        noted.wait_for(lock, std::chrono::seconds(60), [this] { return where.has_value(); });
        return where;
    }

private:
    std::mutex mutex;
    std::condition_variable noted;
    std::optional<std::thread::id> where;
};

struct Item {
    std::shared_ptr<Releases> releases;
    ~Item() {
        if (releases) releases->note();
    }
};

}  // namespace

// The holder that lets go of a list last may be any loop: a large list is
// freed on the release thread, never on that loop; a small one at once,
// where handing it over would cost more than freeing it.
TEST(SharedList, ALargeListIsFreedOffTheThreadThatLetsGoLast) {
    struct Case {
        std::size_t items;
        bool offThisThread;
    };
    for (auto const& c : {Case{SharedList<Item>::RELEASED_OFF_LOOP - 1, false},
                          Case{SharedList<Item>::RELEASED_OFF_LOOP, true}, Case{100'000, true}}) {
        auto releases = std::make_shared<Releases>();
        std::vector<Item> items(c.items);
        items.front().releases = releases;
        SharedList<Item> list(std::move(items));
        auto another = list;
        list = SharedList<Item>();
        EXPECT_FALSE(releases->freedOn()) << c.items << ": another holder still holds it";
        another = SharedList<Item>();
        if (!c.offThisThread) {
            ASSERT_TRUE(releases->freedOn()) << c.items;
            EXPECT_EQ(*releases->freedOn(), std::this_thread::get_id()) << c.items;
            continue;
        }
        auto const where = releases->waitForRelease();
        ASSERT_TRUE(where) << c.items << ": never freed";
        EXPECT_NE(*where, std::this_thread::get_id()) << c.items;
    }
}
