#pragma once

#include "ostrel/core/LoopHandOver.hpp"
#include "ostrel/core/TagUpdateBatch.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace OstrelIot {

// The tag batches between the publishers' threads and one subscriber's loop.
// A batch is kept as a share, and the loop is asked for one turn however
// many batches come before it takes them (LoopHandOver), so a busy loop
// costs no queue entry of its own per batch.
//
// A loop that does not keep up (a slow disk, a long turn, a debugger) must
// not make the process hold every batch the plant publishes meanwhile: past
// the bound in values or bytes (a text or an array of texts written again and
// again is few values and many megabytes) the held values are merged, per
// element (of a tag, and of a session for a session's own tags) its newest
// value, which is all a table of current values, a screen or a writer that
// keeps the newest between two scans needs. What is held then is bounded by
// the plant's elements, not by time. The values given up are counted and
// reported as a warning. Within the bound every batch arrives whole, in the
// order it came.
//
// Thread-safe: put on the publishers' threads, taken on the loop.
class TagBatchesWaiting {
public:
    using Clock = std::chrono::steady_clock;
    // Far more than a loop that keeps up ever leaves waiting: a second of a
    // plant of 10,000 elements changing every 100 ms takes some 6 MB; texts
    // as many as the tag cache keeps merge into no more than it holds.
    static constexpr std::size_t MAX_HELD_BYTES = 16 * 1024 * 1024;
    // A warning per merge would flood the log exactly when the loop is short
    // of time.
    static constexpr std::chrono::minutes WARNING_INTERVAL{1};

    // No bound in values: the bytes bound what is held.
    static constexpr std::size_t ANY_VALUES = LoopHandOver<int>::NO_BOUND;
    // `besides`, when given, tells what the subscriber holds elsewhere of the
    // values on their way (a logger's rows not yet in its database): those
    // bytes count against the same byte bound, read at every put, so that
    // the holders together keep within one budget.
    struct Bounds {
        std::size_t values;
        std::size_t bytes;
        std::function<std::size_t()> besides = nullptr;
    };

    // Whether a value of this state may take the place of an element's
    // value in a merge; null: every value may. A logger passes over values
    // it does not log: such a value must not replace a loggable one.
    using Replaces = bool (*)(TagState);

    struct Figures {
        // Values given up for a newer value of their element.
        std::uint64_t mergedValues = 0;
        // The most values held at once (each held batch counts whole), and
        // their most bytes.
        std::size_t heldValuesMax = 0;
        std::size_t heldBytesMax = 0;
    };

    // `service`: the name in the warning.
    TagBatchesWaiting(std::string service, Bounds bounds, Replaces replaces = nullptr);
    explicit TagBatchesWaiting(std::string service)
        : TagBatchesWaiting(std::move(service), Bounds{ANY_VALUES, MAX_HELD_BYTES}) {}

    // Keeps the batch; true when the caller must queue a take on the loop of
    // `round` (none is queued there yet).
    bool put(TagUpdateBatch const& batch, std::uint64_t round);
    // On the loop: everything held, oldest first, a merge last.
    std::vector<TagUpdateBatch> take();
    // Drops what is held and makes the holder ask again: at a start, since a
    // turn asked of a loop that stopped never comes.
    void clear();
    // The tags a merge keeps; the others are dropped there, as the loop would
    // pass over them. A project's definitions bring a batch of every element
    // it has (a million in a large one), and merging all of them costs
    // seconds of the publisher's thread. Null: every tag is kept.
    using TagIds = std::shared_ptr<std::unordered_set<std::string> const>;
    void mergeOnly(TagIds tags);
    Figures figures() const;
    // What is held now, as counted against the byte bound.
    std::size_t heldBytes() const { return waiting.heldBytes(); }

    // A batch's values and what its share keeps alive on the heap.
    static std::size_t valuesOf(std::vector<TagUpdate> const& updates);
    static std::size_t bytesOf(std::vector<TagUpdate> const& updates);

private:
    // A merged tag: by id and, for a session's own values, session.
    struct Key {
        std::string id;
        std::optional<std::uint32_t> sessionId;
        bool operator==(Key const&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(Key const& key) const {
            return std::hash<std::string>{}(key.id) ^
                   (key.sessionId ? std::hash<std::uint32_t>{}(*key.sessionId) + 1 : 0);
        }
    };
    struct Held {
        std::vector<TagUpdateBatch> batches;
        std::size_t values = 0;
        // Once past the bound: per tag (first come first) its newest value of
        // each element.
        bool merging = false;
        TagIds merged;
        std::vector<TagUpdate> mergedUpdates;
        std::unordered_map<Key, std::size_t, KeyHash> mergedIndex;
        // Per merged tag, where each element sits in its values, made once an
        // element is not where its index says (the tag's first value was a
        // later element, a write of one element of an array). A scan of the
        // values in its place costs the array's size per element: for a
        // batch of a whole 65,536-element array, minutes on the publisher's
        // thread.
        std::vector<std::unordered_map<std::uint32_t, std::size_t>> mergedSlots;
        Figures figures;
        std::uint64_t unreported = 0;
        std::optional<Clock::time_point> lastWarning;
    };
    using Locked = LoopHandOver<Held>::Locked;

    // Hands what is held to the caller's vectors and leaves the holder empty.
    static void emptyInto(Locked& locked, std::vector<TagUpdateBatch>& batches, std::vector<TagUpdate>& merged);
    void foldHeldBatches(Locked& locked) const;
    void fold(Locked& locked, std::vector<TagUpdate> const& updates) const;

    std::string const service;
    std::size_t const maxHeldValues;
    std::function<std::size_t()> const besides;
    Replaces const replaces;
    // Its bound is the bytes'.
    LoopHandOver<Held> waiting;
};

}  // namespace OstrelIot
