#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace OstrelIot {

// Who a queued write belongs to, as a queue of writes tells writers apart:
// the writer's kind (a client, the system) and its session plus one (0:
// none). An operator's screen, a script run in that screen's scope and the
// project's own scripts are three writers.
using WriterLane = std::pair<int, std::uint64_t>;

// Writes waiting for one consumer, one lane per writer. A writer that
// floods fills its own lane only: past its share it is refused while the
// others still find room, and the consumer takes from the lanes in turn,
// so another writer's write waits for one turn of the flood, never for all
// of it. Within a lane the order of arrival holds, and nothing is merged
// away: a logged tag or a device must see each value.
//
// Traits tells each item's lane (`static WriterLane laneOf(Item const&)`)
// and what it holds in bytes (`static std::size_t bytesOf(Item const&)`).
// Not locked: the queue that holds the lanes locks around every call.
template <class Item, class Traits>
class WriterLanes {
public:
    static constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();
    // Everything queued, and what one lane may hold of it.
    struct Limits {
        std::size_t bytes = UNLIMITED;
        std::size_t laneBytes = UNLIMITED;
        std::size_t count = UNLIMITED;
        std::size_t laneCount = UNLIMITED;
    };

    explicit WriterLanes(Limits limits) : limits(limits) {}

    // One order, all of it or none: true when queued (the items are then
    // moved out). A lane takes an order within the limits of the whole while
    // it holds less than its share, so one order may pass the share: one
    // large text or one whole array is not a flood, and the system's lane,
    // which every service shares, must not refuse it because another
    // service's small write happens to wait. A flood fills its share and is
    // refused from then on.
    bool add(std::vector<Item>& order) {
        if (order.empty()) return true;
        // Orders nearly always come from one writer: a short list, no map.
        struct Share {
            WriterLane lane;
            std::size_t bytes = 0;
            std::size_t count = 0;
        };
        std::vector<Share> shares;
        std::size_t orderBytes = 0;
        for (auto const& item : order) {
            auto const lane = Traits::laneOf(item);
            auto share = shares.begin();
            while (share != shares.end() && share->lane != lane) ++share;
            if (share == shares.end()) share = shares.insert(shares.end(), Share{lane});
            auto const size = Traits::bytesOf(item);
            share->bytes += size;
            share->count += 1;
            orderBytes += size;
        }
        if (heldBytes + orderBytes > limits.bytes || heldCount + order.size() > limits.count) return false;
        for (auto const& share : shares) {
            auto const found = lanes.find(share.lane);
            if (found == lanes.end()) continue;
            if (found->second.bytes >= limits.laneBytes || found->second.items.size() >= limits.laneCount) {
                return false;
            }
        }
        for (auto& item : order) {
            auto& lane = lanes[Traits::laneOf(item)];
            lane.bytes += Traits::bytesOf(item);
            lane.items.push_back(std::move(item));
        }
        heldBytes += orderBytes;
        heldCount += order.size();
        order.clear();
        return true;
    }

    // Up to `perLane` of each lane's oldest items, lane after lane.
    void takeEach(std::size_t perLane, std::vector<Item>& taken) {
        for (auto lane = lanes.begin(); lane != lanes.end();) {
            for (std::size_t i = 0; i < perLane && !lane->second.items.empty(); ++i) taken.push_back(popFront(lane));
            lane = lane->second.items.empty() ? lanes.erase(lane) : std::next(lane);
        }
    }

    // What a consumer says of a waiting item in takeNext.
    enum class Turn {
        Take,
        // Not now; a later item of its lane may go before it (one for
        // another device, say).
        Skip,
        // Not now, and no later item of its lane either.
        HoldLane,
    };

    // The first item that `look` takes of the next lane in turn (after the
    // lane served last), looking at each lane's items oldest first.
    template <class Look>
    std::optional<Item> takeNext(Look&& look) {
        if (lanes.empty()) return std::nullopt;
        auto const start = lastServed ? lanes.upper_bound(*lastServed) : lanes.begin();
        auto lane = start == lanes.end() ? lanes.begin() : start;
        auto const first = lane;
        do {
            auto& items = lane->second.items;
            for (auto item = items.begin(); item != items.end(); ++item) {
                auto const turn = look(static_cast<Item const&>(*item));
                if (turn == Turn::HoldLane) break;
                if (turn == Turn::Skip) continue;
                lastServed = lane->first;
                auto taken = std::move(*item);
                items.erase(item);
                auto const size = Traits::bytesOf(taken);
                lane->second.bytes -= size;
                heldBytes -= size;
                heldCount -= 1;
                if (items.empty()) lanes.erase(lane);
                return taken;
            }
            lane = std::next(lane) == lanes.end() ? lanes.begin() : std::next(lane);
        } while (lane != first);
        return std::nullopt;
    }

    // Everything, lane after lane.
    void takeAll(std::vector<Item>& taken) {
        for (auto& [key, lane] : lanes) std::move(lane.items.begin(), lane.items.end(), std::back_inserter(taken));
        lanes.clear();
        heldBytes = 0;
        heldCount = 0;
    }

    void clear() {
        lanes.clear();
        heldBytes = 0;
        heldCount = 0;
        lastServed.reset();
    }

    bool empty() const { return lanes.empty(); }
    std::size_t bytes() const { return heldBytes; }
    std::size_t count() const { return heldCount; }

    Limits const limits;

private:
    struct Lane {
        std::deque<Item> items;
        std::size_t bytes = 0;
    };
    using Lanes = std::map<WriterLane, Lane>;

    Item popFront(typename Lanes::iterator lane) {
        auto item = std::move(lane->second.items.front());
        lane->second.items.pop_front();
        auto const size = Traits::bytesOf(item);
        lane->second.bytes -= size;
        heldBytes -= size;
        heldCount -= 1;
        return item;
    }

    Lanes lanes;
    std::size_t heldBytes = 0;
    std::size_t heldCount = 0;
    std::optional<WriterLane> lastServed;
};

}  // namespace OstrelIot
