#include "WriteQueue.hpp"

namespace OstrelIot::TagCache {

WriteQueue::Added WriteQueue::add(std::vector<WriteTagRequest> requests) {
    if (requests.empty()) return Added::Queued;
    std::lock_guard lock(mutex);
    if (!lanes.add(requests)) return Added::Refused;
    if (drainPending) return Added::Queued;
    drainPending = true;
    return Added::NeedsDrain;
}

std::pair<std::vector<WriteTagRequest>, bool> WriteQueue::take(std::size_t perLane) {
    std::vector<WriteTagRequest> taken;
    std::lock_guard lock(mutex);
    lanes.takeEach(perLane, taken);
    drainPending = !lanes.empty();
    return {std::move(taken), drainPending};
}

std::vector<WriteTagRequest> WriteQueue::takeAll() {
    std::vector<WriteTagRequest> taken;
    std::lock_guard lock(mutex);
    lanes.takeAll(taken);
    return taken;
}

void WriteQueue::clear() {
    std::lock_guard lock(mutex);
    lanes.clear();
    drainPending = false;
}

std::size_t WriteQueue::heldBytes() const {
    std::lock_guard lock(mutex);
    return lanes.bytes();
}

}  // namespace OstrelIot::TagCache
