#pragma once

#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace OstrelIot {

class ServiceAsioHandler;

// Keeps a snapshot of tag values, read from the tag cache by a service on
// its loop, from being undone by the tag batches that still wait in that
// loop's queue. Those batches were published before the snapshot was read,
// and the elements they bring that are older than the snapshot's would put
// an older value back over a newer one: an alert ended and raised again, a
// record saved with a value the tag no longer had.
//
// A snapshot notes the time of each element it gave a value and then posts
// a marker at the end of the loop's queue. Until that marker has run, an
// element of a batch older than the snapshot's value is stale; after it
// everything is taken as it comes, also an older time from a device whose
// clock went back. Snapshots may follow each other before their markers ran:
// each element is guarded until the marker of the snapshot that noted it.
//
// A service that keeps the batches in a queue of its own after the loop's
// (taking a large batch in steps) gives its own way to post the marker: it
// runs the marker once the batches that were queued before it have been
// looked at, wherever they waited.
//
// Used on the loop's thread only. Once the markers ran a batch element costs
// one test of an empty map. What is held is 24 bytes per element noted (and
// a key per tag), whatever its index: a client that registers the last
// element of long arrays must not make it hold the elements before it. The
// elements of snapshots whose markers ran go once they are as many as those
// still guarded, also while newer snapshots keep the guard active: a client
// that registers again and again before the markers run holds the elements
// of the snapshots still waiting for theirs, not all it ever registered.
class TagSnapshotGuard {
public:
    // Runs a marker after every batch queued so far.
    using PostMarker = std::function<void(std::function<void()>)>;

    // Without a loop (or once it stopped) no marker can run: nothing is held
    // and nothing is stale.
    explicit TagSnapshotGuard(std::shared_ptr<ServiceAsioHandler> loop);
    // The same without a way to post: nothing is held.
    explicit TagSnapshotGuard(PostMarker postMarker);
    ~TagSnapshotGuard();
    TagSnapshotGuard(TagSnapshotGuard const&) = delete;
    TagSnapshotGuard& operator=(TagSnapshotGuard const&) = delete;

    // The value the snapshot gave an element of a tag, with its time.
    void note(std::string_view tagId, std::uint32_t index, TimePoint time);
    // Every element of a tag of the snapshot.
    void note(Tag const& tag);
    // Ends the snapshot's notes: posts its marker behind the batches queued
    // now. Call after the snapshot was read, on the loop.
    void seal();

    // Whether the element of a batch is older than the value the snapshot
    // gave it, while the batches queued before the snapshot's marker are
    // handled. A session's own values are never stale: a snapshot of the
    // global values holds none of them.
    bool stale(TagUpdate const& update, TagFieldValue const& element) const {
        return !guarded.empty() && !update.sessionId && olderThanNoted(update.id, element);
    }
    // Whether any element is still guarded.
    bool active() const { return !guarded.empty(); }

private:
    struct Noted {
        TimePoint time{};
        // The snapshot that noted it.
        std::uint64_t snapshot = 0;
        std::uint32_t index = 0;
    };
    // A tag's noted elements, ascending by index. A run of neighbours (a
    // whole array, a range of it) is found by its offset, the others by a
    // binary search.
    using Elements = std::vector<Noted>;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    bool canMark() const;
    Elements& elementsOf(std::string_view tagId);
    void noteElement(Elements& elements, std::uint32_t index, TimePoint time);
    bool olderThanNoted(std::string const& tagId, TagFieldValue const& element) const;
    void markerRan(std::uint64_t snapshot);
    void dropPassed();

    std::shared_ptr<ServiceAsioHandler> loop;
    PostMarker postMarker;
    // Per tag id, its noted elements.
    std::unordered_map<std::string, Elements, Hash, std::equal_to<>> guarded;
    // The elements noted in all, and how many stayed at the last drop of
    // those that passed.
    std::size_t elementCount = 0;
    std::size_t keptAtDrop = 0;
    // The snapshot being noted, and the last whose marker ran.
    std::uint64_t snapshots = 1;
    std::uint64_t passed = 0;
    // A marker outliving the guard finds this gone.
    std::shared_ptr<TagSnapshotGuard*> alive;
};

}  // namespace OstrelIot
