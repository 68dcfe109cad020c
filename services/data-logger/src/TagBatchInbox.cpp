/*
 * Holds published tag batches between the threads that add them and the turn that takes them, one
 * mutex guarding the shared state. Batches are kept whole as shared pointers until their values or
 * bytes pass a bound; then they are folded into one list that keeps the newest loggable value per
 * element, and later batches fold straight into it. A take or a clear empties the inbox and
 * returns it to whole batches. An add that returns true obliges its caller to arrange one take,
 * since further adds return false until the inbox is emptied.
 */
#include "TagBatchInbox.hpp"

#include "LoggableState.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace OstrelIot::DataLogger {

namespace {
// Counts values in any state, while fold counts only those it keeps: three batches of the same 100
// loggable elements count 300 held whole and 100 once folded.
std::size_t valuesOf(std::vector<TagUpdate> const& updates) {
    std::size_t count = 0;
    for (auto const& update : updates) count += update.values.size();
    return count;
}
// What a merged tag's position of one element costs: the hash node and its
// bucket.
constexpr std::size_t SLOT_BYTES = sizeof(std::uint32_t) + sizeof(std::size_t) + 3 * sizeof(void*);
std::size_t bytesOf(TagFieldValue const& value) {
    auto const* text = std::get_if<std::string>(&value.value.value);
    return sizeof(TagFieldValue) + (text ? text->size() : 0);
}
std::size_t bytesOf(std::vector<TagUpdate> const& updates) {
    std::size_t bytes = 0;
    for (auto const& update : updates) {
        bytes += sizeof(TagUpdate) + update.id.size();
        for (auto const& value : update.values) bytes += bytesOf(value);
    }
    return bytes;
}
}  // namespace

TagBatchInbox::TagBatchInbox(std::size_t maxHeldValues, std::size_t maxHeldBytes)
    : maxHeldValues(maxHeldValues), maxHeldBytes(maxHeldBytes) {}

bool TagBatchInbox::add(TagUpdateBatch const& batch) {
    if (!batch || batch->empty()) return false;
    std::lock_guard lock(mutex);
    if (merging) {
        fold(*batch);
    } else {
        heldBatches.push_back(batch);
        heldValues += valuesOf(*batch);
        heldBytes += bytesOf(*batch);
        // Only passing a bound folds, not reaching it. Folding happens before the maxima are
        // noted, so the peak that set it off is not in the figures.
        if (heldValues > maxHeldValues || heldBytes > maxHeldBytes) foldHeldBatches();
    }
    figuresSoFar.heldValuesMax = std::max(figuresSoFar.heldValuesMax, heldValues);
    figuresSoFar.heldBytesMax = std::max(figuresSoFar.heldBytesMax, heldBytes);
    if (turnAsked) return false;
    turnAsked = true;
    return true;
}

std::vector<TagUpdateBatch> TagBatchInbox::take() {
    std::vector<TagUpdateBatch> taken;
    std::vector<TagUpdate> merged;
    std::uint64_t report = 0;
    {
        std::lock_guard lock(mutex);
        // Only the swap runs under the lock; building the merged batch and logging come after it,
        // so that adders don't wait for them.
        emptyInto(taken, merged);
        auto const now = Clock::now();
        // Merges inside the warning interval stay in the count and are reported by a later take.
        if (unreported > 0 && (!lastWarning || now - *lastWarning >= WARNING_INTERVAL)) {
            report = unreported;
            unreported = 0;
            lastWarning = now;
        }
    }
    // While merging, no whole batches are held, so the result is either whole batches in arrival
    // order or this single one.
    if (!merged.empty()) taken.push_back(std::make_shared<std::vector<TagUpdate> const>(std::move(merged)));
    if (report > 0) {
        spdlog::warn(
            "data-logger: Tag values came faster than the logger took them: {} values merged into newer "
            "values of their element",
            report);
    }
    return taken;
}

void TagBatchInbox::clear() {
    // Declared before the lock, so they are destroyed after it is released and freeing large
    // batches holds up no adder.
    std::vector<TagUpdateBatch> dropped;
    std::vector<TagUpdate> merged;
    std::lock_guard lock(mutex);
    emptyInto(dropped, merged);
}

// The caller holds the mutex and passes empty vectors, because the swap leaves their contents in
// the inbox.
void TagBatchInbox::emptyInto(std::vector<TagUpdateBatch>& batches, std::vector<TagUpdate>& merged) {
    batches.swap(heldBatches);
    merged.swap(mergedUpdates);
    mergedIndex.clear();
    mergedSlots.clear();
    merging = false;
    heldValues = 0;
    heldBytes = 0;
    turnAsked = false;
}

// Applies to later folds only: whole batches and values already merged stay as they are. Until it
// is first called, fold accepts every tag.
void TagBatchInbox::mergeOnly(TagIds tags) {
    std::lock_guard lock(mutex);
    merged = std::move(tags);
}

TagBatchInbox::Figures TagBatchInbox::figures() const {
    std::lock_guard lock(mutex);
    return figuresSoFar;
}

void TagBatchInbox::foldHeldBatches() {
    merging = true;
    // The totals restart because fold counts what it keeps.
    heldValues = 0;
    heldBytes = 0;
    auto held = std::move(heldBatches);
    heldBatches.clear();
    for (auto const& batch : held) fold(*batch);
}

void TagBatchInbox::fold(std::vector<TagUpdate> const& updates) {
    for (auto const& update : updates) {
        if (merged && !merged->contains(update.id)) continue;
        // The index gives one position valid in both mergedUpdates and mergedSlots, which must
        // therefore grow together.
        auto const [entry, added] = mergedIndex.try_emplace(update.id, mergedUpdates.size());
        if (added) {
            auto& kept = mergedUpdates.emplace_back();
            mergedSlots.emplace_back();
            kept.id = update.id;
            kept.sessionId = update.sessionId;
            heldBytes += sizeof(TagUpdate) + kept.id.size();
        }
        auto& values = mergedUpdates[entry->second].values;
        auto& slots = mergedSlots[entry->second];
        for (auto const& value : update.values) {
            // The logger passes over such a value: it must not take the
            // place of a loggable one.
            if (!isLoggableState(value.state)) continue;
            TagFieldValue* slot = nullptr;
            // Elements come in element order: most are where their index says.
            if (value.index < values.size() && values[value.index].index == value.index) {
                slot = &values[value.index];
            } else if (!values.empty()) {
                // The position map is built only when the direct lookup misses, and from then on
                // covers all values. With element 0 held, element 5 maps 0 to position 0 and is
                // appended at position 1, where the map finds it next time.
                if (slots.empty()) {
                    for (std::size_t position = 0; position < values.size(); ++position) {
                        slots.emplace(values[position].index, position);
                    }
                    heldBytes += values.size() * SLOT_BYTES;
                }
                if (auto const found = slots.find(value.index); found != slots.end()) slot = &values[found->second];
            }
            if (slot == nullptr) {
                if (!slots.empty()) {
                    slots.emplace(value.index, values.size());
                    heldBytes += SLOT_BYTES;
                }
                values.push_back(value);
                ++heldValues;
                heldBytes += bytesOf(value);
            } else {
                // The old value's bytes are already in the total, so subtracting first can't wrap:
                // a text of 100 bytes replaced by one of 20 lowers it by 80.
                heldBytes = heldBytes - bytesOf(*slot) + bytesOf(value);
                *slot = value;
                ++figuresSoFar.mergedValues;
                ++unreported;
            }
        }
    }
}

}  // namespace OstrelIot::DataLogger
