#include "WriteQueue.hpp"

#include <algorithm>

namespace OstrelIot::TagCache {

WriteQueue::Added WriteQueue::add(std::vector<WriteTagRequest> requests) {
    if (requests.empty()) return Added::Queued;
    auto const text = WriteOrderBounds::textBytesOf(requests);
    auto added = Added::Refused;
    bool const ask = lanes.put(ROUND, [&](auto& locked) {
        auto& held = locked.held;
        // What the order's tags of one text hold now goes when it is
        // applied; each tag once, its writes come one after another.
        std::size_t replaced = 0;
        if (text > 0 && !held.singleTexts.empty()) {
            std::vector<std::string const*> seen;
            for (auto const& request : requests) {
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
        if (!held.lanes.add(requests)) return false;
        held.waitingText += text;
        added = Added::Queued;
        return true;
    });
    if (added != Added::Queued) return added;
    return ask ? Added::NeedsDrain : Added::Queued;
}

std::pair<std::vector<WriteTagRequest>, bool> WriteQueue::take(std::size_t perLane) {
    return lanes.takeTurn([perLane](auto& locked) {
        std::vector<WriteTagRequest> taken;
        locked.held.lanes.takeEach(perLane, taken);
        return taken;
    });
}

std::vector<WriteTagRequest> WriteQueue::takeAll() {
    return lanes.takeAside([](auto& locked) {
        std::vector<WriteTagRequest> taken;
        locked.held.lanes.takeAll(taken);
        return taken;
    });
}

void WriteQueue::applied(std::size_t textBytes, std::size_t tableTextBytes,
                         std::vector<std::pair<std::string, std::size_t>> const& singles) {
    lanes.takeAside([&](auto& locked) {
        auto& held = locked.held;
        held.waitingText -= std::min(textBytes, held.waitingText);
        held.tableText = tableTextBytes;
        for (auto const& [id, bytes] : singles) {
            if (auto const single = held.singleTexts.find(id); single != held.singleTexts.end()) single->second = bytes;
        }
        return 0;
    });
}

void WriteQueue::tableTexts(std::size_t tableTextBytes, std::unordered_map<std::string, std::size_t> singles) {
    lanes.takeAside([&](auto& locked) {
        locked.held.tableText = tableTextBytes;
        locked.held.singleTexts = std::move(singles);
        return 0;
    });
}

void WriteQueue::tableTexts(std::size_t tableTextBytes) {
    lanes.takeAside([&](auto& locked) {
        locked.held.tableText = tableTextBytes;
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

}  // namespace OstrelIot::TagCache
