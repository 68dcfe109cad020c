#pragma once

#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/LoopHandOver.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace OstrelIot::DataLogger {

// The tag batches between the publishers' threads and the logger's loop.
// A batch is kept as a share, and the loop is asked for one turn however
// many batches come before it takes them, so a busy loop costs no queue of
// its own per batch.
//
// A loop that does not keep up (a machine short of time, a long commit)
// must not make the process hold every batch the plant publishes meanwhile:
// past maxHeldValues values or maxHeldBytes bytes (a text or an array of
// texts written again and again is few values and many megabytes) the held
// values are merged, per element its newest loggable value, which is
// exactly what a writer keeps between two scans.
// What is held then is bounded by the plant's elements, not by time, and
// the values given up are the ones a scan that came late would have merged;
// they are counted and reported as a warning.
class TagBatchInbox {
public:
    using Clock = std::chrono::steady_clock;
    // About a second of a plant of 10,000 elements changing every 100 ms:
    // beyond that the writers' scans of a second are late anyway.
    static constexpr std::size_t MAX_HELD_VALUES = 100'000;
    // What those values hold with their texts: 100,000 numbers take about
    // 6 MB, and texts as many as the tag cache keeps (TagTable's text
    // budgets) merge into no more than the cache holds itself.
    static constexpr std::size_t MAX_HELD_BYTES = 16 * 1024 * 1024;
    // A warning per merge would flood the log exactly when the logger is
    // short of time.
    static constexpr std::chrono::minutes WARNING_INTERVAL{1};

    struct Figures {
        // Values given up for a newer value of their element.
        std::uint64_t mergedValues = 0;
        // The most values held at once (each held batch counts whole), and
        // their most bytes.
        std::size_t heldValuesMax = 0;
        std::size_t heldBytesMax = 0;
    };

    explicit TagBatchInbox(std::size_t maxHeldValues = MAX_HELD_VALUES, std::size_t maxHeldBytes = MAX_HELD_BYTES);

    // Keeps the batch; true when the inbox was idle, so that the caller asks
    // the loop for a turn that takes it.
    bool add(TagUpdateBatch const& batch);
    // On the loop: everything held, oldest first, and the inbox is idle.
    std::vector<TagUpdateBatch> take();
    // Drops what is held and makes the inbox idle: at a start, since a turn
    // asked of a loop that stopped never comes.
    void clear();
    // The tags the logger logs; only their values are merged, the others
    // are dropped there, as the logger would pass over them. A project's
    // definitions bring a batch of every element it has (a million in a
    // large one), and merging all of them cost seconds of the publisher's
    // thread, the tag cache's. Null: every tag is merged.
    using TagIds = std::shared_ptr<std::unordered_set<std::string> const>;
    void mergeOnly(TagIds tags);
    Figures figures() const;

private:
    struct Held {
        std::vector<TagUpdateBatch> batches;
        std::size_t values = 0;
        // Once past the bound: per tag (first come first) its newest loggable
        // value of each element.
        bool merging = false;
        TagIds merged;
        std::vector<TagUpdate> mergedUpdates;
        std::unordered_map<std::string, std::size_t> mergedIndex;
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
    // The one loop the turns go to: a start clears what a stopped one left.
    static constexpr std::uint64_t ROUND = 1;

    // Hands what is held to the caller's vectors and leaves the inbox idle.
    static void emptyInto(Locked& locked, std::vector<TagUpdateBatch>& batches, std::vector<TagUpdate>& merged);
    static void foldHeldBatches(Locked& locked);
    static void fold(Locked& locked, std::vector<TagUpdate> const& updates);

    std::size_t const maxHeldValues;
    // Its bound is maxHeldBytes.
    LoopHandOver<Held> inbox;
};

}  // namespace OstrelIot::DataLogger
