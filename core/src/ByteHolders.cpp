/*
 * Keeps a list of weak references to holdings, so that being listed doesn't keep one alive, and
 * finds the one with the most bytes. The mutex guards the list only; the byte counts are atomic
 * and may change during a search.
 */
#include "ostrel/core/ByteHolders.hpp"

#include <algorithm>

namespace OstrelIot {

std::shared_ptr<ByteHolders::Holding> ByteHolders::add(std::string group, std::function<void()> letGo) {
    auto holding = std::make_shared<Holding>(std::move(group), std::move(letGo));
    std::lock_guard const lock(mutex);
    // The gone ones go whenever the list would grow: it stays within twice
    // the holders alive at the last sweep.
    if (holdings.size() == holdings.capacity()) {
        std::erase_if(holdings, [](auto const& weak) { return weak.expired(); });
    }
    holdings.push_back(holding);
    return holding;
}

std::shared_ptr<ByteHolders::Holding> ByteHolders::largest(std::string const& group, std::size_t least,
                                                           Holding const* except) const {
    std::lock_guard const lock(mutex);
    std::shared_ptr<Holding> found;
    // Starting at least and comparing with > means a holding of exactly that size isn't found, and
    // of two equal ones the earlier wins.
    std::size_t most = least;
    for (auto const& weak : holdings) {
        auto holding = weak.lock();
        if (!holding || holding.get() == except) continue;
        if (!group.empty() && holding->group != group) continue;
        if (auto const bytes = holding->bytes.load(std::memory_order_relaxed); bytes > most) {
            most = bytes;
            found = std::move(holding);
        }
    }
    return found;
}

}  // namespace OstrelIot
