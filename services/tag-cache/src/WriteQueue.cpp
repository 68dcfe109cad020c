#include "WriteQueue.hpp"

#include "ostrel/core/LocalTagCopies.hpp"

#include <algorithm>

namespace OstrelIot::TagCache {

WriteQueue::Added WriteQueue::add(std::vector<WriteTagRequest> requests) {
    if (requests.empty()) return Added::Queued;
    auto const text = WriteOrderBounds::textBytesOf(requests);
    std::vector<Queued> order;
    order.reserve(requests.size());
    for (auto& request : requests) order.push_back({std::move(request), 0});
    auto added = Added::Refused;
    bool const ask = lanes.put(ROUND, [&](auto& locked) {
        auto& held = locked.held;
        // What the order's tags of one text hold now goes when it is
        // applied; each tag once, its writes come one after another.
        std::size_t replaced = 0;
        if (text > 0 && !held.singleTexts.empty()) {
            std::vector<std::string const*> seen;
            for (auto const& [request, room] : order) {
                if (!seen.empty() && *seen.back() == request.id) continue;
                if (std::any_of(seen.begin(), seen.end(), [&](auto const* id) { return *id == request.id; })) continue;
                seen.push_back(&request.id);
                if (auto const single = held.singleTexts.find(request.id); single != held.singleTexts.end()) {
                    replaced += single->second;
                }
            }
        }
        // Taken with the order, under the one lock, so that two orders that
        // each fit alone do not both take the last of the room.
        if (text > 0 && held.tableText + held.waitingText + text > held.textRoom + replaced) {
            added = Added::NoTextRoom;
            return false;
        }
        // The copies: the most each write adds, the copy of its tag counted
        // at the first write of a run of one tag and session (the cache
        // applies an order's writes in turn). A write of an element the
        // session holds already counts in full: the room is only held while
        // the write waits.
        std::size_t local = 0;
        if (!held.localCopies.empty()) {
            Queued const* previous = nullptr;
            for (auto& queued : order) {
                auto const& request = queued.request;
                if (!request.sessionId) continue;
                auto const copy = held.localCopies.find(request.id);
                if (copy == held.localCopies.end()) continue;
                queued.localRoom = LocalTagCopies::mostAddedByElement(WriteOrderBounds::textBytesOf(request));
                if (previous == nullptr || previous->request.id != request.id ||
                    previous->request.sessionId != request.sessionId) {
                    queued.localRoom += copy->second;
                }
                previous = &queued;
                local += queued.localRoom;
            }
        }
        if (local > 0 && held.tableLocal + held.waitingLocal + local > held.localRoom) {
            added = Added::NoLocalRoom;
            return false;
        }
        if (!held.lanes.add(order)) return false;
        held.waitingText += text;
        held.waitingLocal += local;
        added = Added::Queued;
        return true;
    });
    if (added != Added::Queued) return added;
    return ask ? Added::NeedsDrain : Added::Queued;
}

WriteQueue::Taken WriteQueue::unwrap(std::vector<Queued> queued) {
    Taken taken;
    taken.writes.reserve(queued.size());
    for (auto& [request, room] : queued) {
        taken.localRoom += room;
        taken.writes.push_back(std::move(request));
    }
    return taken;
}

std::pair<WriteQueue::Taken, bool> WriteQueue::take(std::size_t perLane) {
    auto [queued, left] = lanes.takeTurn([perLane](auto& locked) {
        std::vector<Queued> taken;
        locked.held.lanes.takeEach(perLane, taken);
        return taken;
    });
    return {unwrap(std::move(queued)), left};
}

WriteQueue::Taken WriteQueue::takeAll() {
    return unwrap(lanes.takeAside([](auto& locked) {
        std::vector<Queued> taken;
        locked.held.lanes.takeAll(taken);
        return taken;
    }));
}

void WriteQueue::applied(std::size_t textBytes, std::size_t localRoom, TableHolds table,
                         std::vector<std::pair<std::string, std::size_t>> const& singles) {
    lanes.takeAside([&](auto& locked) {
        auto& held = locked.held;
        held.waitingText -= std::min(textBytes, held.waitingText);
        held.waitingLocal -= std::min(localRoom, held.waitingLocal);
        held.tableText = table.texts;
        held.tableLocal = table.copies;
        for (auto const& [id, bytes] : singles) {
            if (auto const single = held.singleTexts.find(id); single != held.singleTexts.end()) single->second = bytes;
        }
        return 0;
    });
}

void WriteQueue::tableHolds(TableHolds table, std::unordered_map<std::string, std::size_t> singles,
                            std::unordered_map<std::string, std::size_t> localCopies) {
    lanes.takeAside([&](auto& locked) {
        locked.held.tableText = table.texts;
        locked.held.tableLocal = table.copies;
        locked.held.singleTexts = std::move(singles);
        locked.held.localCopies = std::move(localCopies);
        return 0;
    });
}

void WriteQueue::tableHolds(TableHolds table) {
    lanes.takeAside([&](auto& locked) {
        locked.held.tableText = table.texts;
        locked.held.tableLocal = table.copies;
        return 0;
    });
}

void WriteQueue::clear() {
    lanes.take([](auto& locked) {
        locked.held.lanes.clear();
        // Forgotten writes give back their room, and the table of the
        // stopped instance holds nothing any more.
        locked.held.waitingText = 0;
        locked.held.tableText = 0;
        locked.held.singleTexts.clear();
        locked.held.waitingLocal = 0;
        locked.held.tableLocal = 0;
        locked.held.localCopies.clear();
        return 0;
    });
}

std::size_t WriteQueue::heldBytes() const {
    return lanes.look([](Held const& held) { return held.lanes.bytes(); });
}

std::size_t WriteQueue::textBytes() const {
    return lanes.look([](Held const& held) { return held.tableText + held.waitingText; });
}

std::size_t WriteQueue::textRoom() const {
    return lanes.look([](Held const& held) { return held.textRoom; });
}

std::size_t WriteQueue::localBytes() const {
    return lanes.look([](Held const& held) { return held.tableLocal + held.waitingLocal; });
}

std::size_t WriteQueue::localRoom() const {
    return lanes.look([](Held const& held) { return held.localRoom; });
}

}  // namespace OstrelIot::TagCache
