#include "WriteQueue.hpp"

namespace OstrelIot::TagCache {

WriteQueue::Added WriteQueue::add(std::vector<WriteTagRequest> requests) {
    if (requests.empty()) return Added::Queued;
    bool queued = false;
    bool const ask = lanes.put(ROUND, [&requests, &queued](auto& locked) {
        queued = locked.held.add(requests);
        return queued;
    });
    if (!queued) return Added::Refused;
    return ask ? Added::NeedsDrain : Added::Queued;
}

std::pair<std::vector<WriteTagRequest>, bool> WriteQueue::take(std::size_t perLane) {
    return lanes.takeTurn([perLane](auto& locked) {
        std::vector<WriteTagRequest> taken;
        locked.held.takeEach(perLane, taken);
        return taken;
    });
}

std::vector<WriteTagRequest> WriteQueue::takeAll() {
    return lanes.takeAside([](auto& locked) {
        std::vector<WriteTagRequest> taken;
        locked.held.takeAll(taken);
        return taken;
    });
}

void WriteQueue::clear() {
    lanes.take([](auto& locked) {
        locked.held.clear();
        return 0;
    });
}

std::size_t WriteQueue::heldBytes() const {
    return lanes.look([](Lanes const& held) { return held.bytes(); });
}

}  // namespace OstrelIot::TagCache
