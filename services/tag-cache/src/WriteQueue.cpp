#include "WriteQueue.hpp"

#include <algorithm>
#include <iterator>

namespace OstrelIot::TagCache {

std::size_t WriteQueue::bytesOf(WriteTagRequest const& request) {
    return sizeof(WriteTagRequest) + request.id.size() +
           (request.value.isText() ? std::get<std::string>(request.value.value).size() : 0);
}

WriteQueue::LaneKey WriteQueue::laneOf(WriteTagRequest const& request) {
    return {static_cast<int>(request.writer), request.sessionId ? *request.sessionId + 1 : 0};
}

WriteQueue::Added WriteQueue::add(std::vector<WriteTagRequest> requests) {
    if (requests.empty()) return Added::Queued;
    // Counted before the lock: a text of 64 KiB is measured, not copied.
    std::map<LaneKey, std::size_t> bytes;
    std::size_t total = 0;
    for (auto const& request : requests) {
        auto const size = bytesOf(request);
        bytes[laneOf(request)] += size;
        total += size;
    }
    std::lock_guard lock(mutex);
    if (held + total > limitBytes) return Added::Refused;
    // A lane takes an order while it holds less than its share, so one
    // order may pass the share: one large text is not a flood, and the
    // system's lane, which every service shares, must not refuse it because
    // another service's small write happens to wait. A flood fills its share
    // and is refused from then on.
    for (auto const& [key, size] : bytes) {
        auto const found = lanes.find(key);
        if (found != lanes.end() && found->second.bytes >= laneLimitBytes) return Added::Refused;
    }
    for (auto& request : requests) {
        auto& lane = lanes[laneOf(request)];
        lane.bytes += bytesOf(request);
        lane.writes.push_back(std::move(request));
    }
    held += total;
    if (drainPending) return Added::Queued;
    drainPending = true;
    return Added::NeedsDrain;
}

std::pair<std::vector<WriteTagRequest>, bool> WriteQueue::take(std::size_t perLane) {
    std::vector<WriteTagRequest> taken;
    std::lock_guard lock(mutex);
    for (auto lane = lanes.begin(); lane != lanes.end();) {
        auto& writes = lane->second.writes;
        auto const count = std::min(perLane, writes.size());
        for (std::size_t i = 0; i < count; ++i) {
            auto const size = bytesOf(writes.front());
            lane->second.bytes -= size;
            held -= size;
            taken.push_back(std::move(writes.front()));
            writes.pop_front();
        }
        lane = writes.empty() ? lanes.erase(lane) : std::next(lane);
    }
    drainPending = !lanes.empty();
    return {std::move(taken), drainPending};
}

std::vector<WriteTagRequest> WriteQueue::takeAll() {
    std::vector<WriteTagRequest> taken;
    std::lock_guard lock(mutex);
    for (auto& [key, lane] : lanes) std::move(lane.writes.begin(), lane.writes.end(), std::back_inserter(taken));
    lanes.clear();
    held = 0;
    return taken;
}

void WriteQueue::clear() {
    std::lock_guard lock(mutex);
    lanes.clear();
    held = 0;
    drainPending = false;
}

std::size_t WriteQueue::heldBytes() const {
    std::lock_guard lock(mutex);
    return held;
}

}  // namespace OstrelIot::TagCache
