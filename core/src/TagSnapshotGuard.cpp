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

TagSnapshotGuard::Elements& TagSnapshotGuard::elementsOf(std::string_view tagId) {
    auto entry = guarded.find(tagId);
    if (entry == guarded.end()) entry = guarded.emplace(std::string(tagId), Elements{}).first;
    return entry->second;
}

// Readings give a tag's elements in ascending order: a new one goes at the
// end, one noted again is found by its index.
void TagSnapshotGuard::noteElement(Elements& elements, std::uint32_t index, TimePoint time) {
    Noted const noted{time, snapshots, index};
    if (elements.empty() || elements.back().index < index) {
        elements.push_back(noted);
        ++elementCount;
        return;
    }
    auto const at = std::lower_bound(elements.begin(), elements.end(), index,
                                     [](Noted const& element, std::uint32_t sought) { return element.index < sought; });
    if (at != elements.end() && at->index == index) {
        *at = noted;
        return;
    }
    elements.insert(at, noted);
    ++elementCount;
}

void TagSnapshotGuard::note(std::string_view tagId, std::uint32_t index, TimePoint time) {
    if (!canMark()) return;
    noteElement(elementsOf(tagId), index, time);
}

// One look-up per tag: a screen registers arrays of tens of thousands of
// elements. A reading that comes before or among the elements noted already
// is merged in one pass, not element by element.
void TagSnapshotGuard::note(Tag const& tag) {
    if (tag.values.empty() || !canMark()) return;
    auto& elements = elementsOf(tag.id);
    auto const& values = tag.values;
    bool const ascending = std::adjacent_find(values.begin(), values.end(), [](auto const& a, auto const& b) {
                               return a.index >= b.index;
                           }) == values.end();
    if (ascending && (elements.empty() || elements.back().index < values.front().index)) {
        // Most tags are noted by one reading: one block of their size.
        if (elements.empty()) elements.reserve(values.size());
        for (auto const& element : values) elements.push_back(Noted{element.timestamp, snapshots, element.index});
        elementCount += values.size();
        return;
    }
    Elements fresh;
    fresh.reserve(values.size());
    for (auto const& element : values) fresh.push_back(Noted{element.timestamp, snapshots, element.index});
    auto const byIndex = [](Noted const& a, Noted const& b) { return a.index < b.index; };
    if (!ascending) {
        // The last value of an index counts, as it would noted one by one.
        std::stable_sort(fresh.begin(), fresh.end(), byIndex);
        auto const last = std::unique(fresh.rbegin(), fresh.rend(),
                                      [](Noted const& a, Noted const& b) { return a.index == b.index; });
        fresh.erase(fresh.begin(), last.base());
    }
    Elements merged;
    merged.reserve(elements.size() + fresh.size());
    auto old = elements.begin();
    for (auto const& noted : fresh) {
        while (old != elements.end() && old->index < noted.index) merged.push_back(*old++);
        if (old != elements.end() && old->index == noted.index) ++old;
        merged.push_back(noted);
    }
    merged.insert(merged.end(), old, elements.end());
    elementCount += merged.size() - elements.size();
    elements = std::move(merged);
}

void TagSnapshotGuard::seal() {
    auto const snapshot = snapshots++;
    if (guarded.empty()) return;
    if (!canMark()) {
        guarded.clear();
        elementCount = 0;
        keptAtDrop = 0;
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
    if (entry == guarded.end() || entry->second.empty()) return false;
    auto const& elements = entry->second;
    Noted const* noted = nullptr;
    auto const offset = static_cast<std::size_t>(element.index) - elements.front().index;
    if (element.index >= elements.front().index && offset < elements.size() &&
        elements[offset].index == element.index) {
        noted = &elements[offset];
    } else {
        auto const at =
            std::lower_bound(elements.begin(), elements.end(), element.index,
                             [](Noted const& candidate, std::uint32_t sought) { return candidate.index < sought; });
        if (at == elements.end() || at->index != element.index) return false;
        noted = &*at;
    }
    return noted->snapshot > passed && element.timestamp < noted->time;
}

// Markers run in the order they were posted: every snapshot up to this one
// is behind the loop now.
void TagSnapshotGuard::markerRan(std::uint64_t snapshot) {
    passed = std::max(passed, snapshot);
    // Snapshots noted since still wait for their own markers.
    if (passed + 1 >= snapshots) {
        guarded.clear();
        elementCount = 0;
        keptAtDrop = 0;
        return;
    }
    // Once the elements doubled since the last drop: each element noted
    // pays for its share of the walk.
    if (elementCount >= 2 * keptAtDrop) dropPassed();
}

void TagSnapshotGuard::dropPassed() {
    for (auto entry = guarded.begin(); entry != guarded.end();) {
        auto& elements = entry->second;
        std::erase_if(elements, [this](Noted const& noted) { return noted.snapshot <= passed; });
        if (elements.empty()) {
            entry = guarded.erase(entry);
            continue;
        }
        if (elements.capacity() > 2 * elements.size()) elements.shrink_to_fit();
        ++entry;
    }
    elementCount = 0;
    for (auto const& [tagId, elements] : guarded) elementCount += elements.size();
    keptAtDrop = elementCount;
}

}  // namespace OstrelIot
