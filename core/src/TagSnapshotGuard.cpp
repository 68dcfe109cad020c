#include "ostrel/core/TagSnapshotGuard.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"

#include <algorithm>

namespace OstrelIot {

TagSnapshotGuard::TagSnapshotGuard(std::shared_ptr<ServiceAsioHandler> loop)
    : loop(std::move(loop)), alive(std::make_shared<TagSnapshotGuard*>(this)) {}

TagSnapshotGuard::TagSnapshotGuard(PostMarker postMarker)
    : postMarker(std::move(postMarker)), alive(std::make_shared<TagSnapshotGuard*>(this)) {}

TagSnapshotGuard::~TagSnapshotGuard() = default;

bool TagSnapshotGuard::canMark() const { return loop ? !loop->stopped() : static_cast<bool>(postMarker); }

void TagSnapshotGuard::note(std::string_view tagId, std::uint32_t index, TimePoint time) {
    if (!canMark()) return;
    auto entry = guarded.find(tagId);
    if (entry == guarded.end()) entry = guarded.emplace(std::string(tagId), std::vector<Noted>{}).first;
    auto& elements = entry->second;
    if (index >= elements.size()) elements.resize(std::size_t{index} + 1);
    elements[index] = Noted{time, snapshots};
}

// One look-up per tag: a screen registers arrays of tens of thousands of
// elements.
void TagSnapshotGuard::note(Tag const& tag) {
    if (tag.values.empty() || !canMark()) return;
    auto entry = guarded.find(std::string_view(tag.id));
    if (entry == guarded.end()) entry = guarded.emplace(tag.id, std::vector<Noted>{}).first;
    auto& elements = entry->second;
    for (auto const& element : tag.values) {
        if (element.index >= elements.size()) elements.resize(std::size_t{element.index} + 1);
        elements[element.index] = Noted{element.timestamp, snapshots};
    }
}

void TagSnapshotGuard::seal() {
    auto const snapshot = snapshots++;
    if (guarded.empty()) return;
    if (!canMark()) {
        guarded.clear();
        return;
    }
    std::weak_ptr<TagSnapshotGuard*> const weak = alive;
    auto marker = [weak, snapshot] {
        if (auto const self = weak.lock()) (*self)->markerRan(snapshot);
    };
    if (loop) {
        loop->callInContext(std::move(marker));
    } else {
        postMarker(std::move(marker));
    }
}

bool TagSnapshotGuard::olderThanNoted(std::string const& tagId, TagFieldValue const& element) const {
    auto const entry = guarded.find(std::string_view(tagId));
    if (entry == guarded.end() || element.index >= entry->second.size()) return false;
    auto const& noted = entry->second[element.index];
    return noted.snapshot > passed && element.timestamp < noted.time;
}

// Markers run in the order they were posted: every snapshot up to this one
// is behind the loop now.
void TagSnapshotGuard::markerRan(std::uint64_t snapshot) {
    passed = std::max(passed, snapshot);
    // Snapshots noted since still wait for their own markers.
    if (passed + 1 >= snapshots) guarded.clear();
}

}  // namespace OstrelIot
