/*
 * Holds batches of tag updates until take() or clear() empties them. Within the bounds, put()
 * keeps the batches as they came; past them, what is held is folded into one update per tag id and
 * session, where a newer value replaces the older one of its element, and later batches are folded
 * in directly. Emptying goes back to keeping whole batches. State changes run in callbacks given
 * to the waiting member, which passes them the held data and its byte count.
 */
#include "ostrel/core/TagBatchesWaiting.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace OstrelIot {

namespace {
// What a merged tag's position of one element costs: the hash node and its
// bucket.
constexpr std::size_t SLOT_BYTES = sizeof(std::uint32_t) + sizeof(std::size_t) + 3 * sizeof(void*);
std::size_t valueBytes(TagFieldValue const& value) {
    auto const* text = std::get_if<std::string>(&value.value.value);
    return sizeof(TagFieldValue) + (text ? text->size() : 0);
}
}  // namespace

std::size_t TagBatchesWaiting::valuesOf(std::vector<TagUpdate> const& updates) {
    std::size_t count = 0;
    for (auto const& update : updates) count += update.values.size();
    return count;
}

std::size_t TagBatchesWaiting::bytesOf(std::vector<TagUpdate> const& updates) {
    std::size_t bytes = 0;
    for (auto const& update : updates) {
        bytes += sizeof(TagUpdate) + update.id.size() + update.name.size();
        for (auto const& value : update.values) bytes += valueBytes(value);
    }
    return bytes;
}

TagBatchesWaiting::TagBatchesWaiting(std::string service, Bounds bounds, Replaces replaces)
    : service(std::move(service)),
      maxHeldValues(bounds.values),
      besides(std::move(bounds.besides)),
      replaces(replaces),
      waiting(bounds.bytes) {}

bool TagBatchesWaiting::put(TagUpdateBatch const& batch, std::uint64_t round) {
    if (!batch || batch->empty()) return false;
    return waiting.put(round, [this, &batch](Locked& locked) {
        auto& held = locked.held;
        if (held.merging) {
            fold(locked, *batch);
        } else {
            held.batches.push_back(batch);
            held.values += valuesOf(*batch);
            locked.bytes += bytesOf(*batch);
            auto const elsewhere = besides ? besides() : 0;
            // The byte count is compared with the bound first, so the subtraction cannot wrap.
            // With a bound of 100 and 70 bytes held, 31 bytes elsewhere start the folding and 30
            // do not.
            if (held.values > maxHeldValues || locked.bytes > locked.bound || elsewhere > locked.bound - locked.bytes) {
                foldHeldBatches(locked);
            }
        }
        // Taken after the folding, so the peaks show what stayed held and not the excess that set
        // the folding off.
        held.figures.heldValuesMax = std::max(held.figures.heldValuesMax, held.values);
        held.figures.heldBytesMax = std::max(held.figures.heldBytesMax, locked.bytes);
    });
}

std::vector<TagUpdateBatch> TagBatchesWaiting::take() {
    std::vector<TagUpdateBatch> taken;
    std::vector<TagUpdate> merged;
    auto const report = waiting.take([&taken, &merged](Locked& locked) {
        emptyInto(locked, taken, merged);
        auto& held = locked.held;
        auto const now = Clock::now();
        // A count held back by the interval stays in unreported and goes into a later warning.
        if (held.unreported == 0 || (held.lastWarning && now - *held.lastWarning < WARNING_INTERVAL)) {
            return std::uint64_t{0};
        }
        held.lastWarning = now;
        return std::exchange(held.unreported, 0);
    });
    // The merged updates become one ordinary batch, built after the callback has returned.
    if (!merged.empty()) taken.push_back(std::make_shared<std::vector<TagUpdate> const>(std::move(merged)));
    if (report > 0) {
        spdlog::warn(
            "{}: Tag values came faster than the service took them: {} values merged into newer values of their "
            "element",
            service, report);
    }
    return taken;
}

// The dropped data is destroyed with the locals, after the callback. The figures and the
// unreported count survive.
void TagBatchesWaiting::clear() {
    std::vector<TagUpdateBatch> dropped;
    std::vector<TagUpdate> merged;
    waiting.take([&dropped, &merged](Locked& locked) {
        emptyInto(locked, dropped, merged);
        return 0;
    });
}

// Both targets must come in empty, since the swaps leave their old content in held. The
// mergeOnly() filter stays.
void TagBatchesWaiting::emptyInto(Locked& locked, std::vector<TagUpdateBatch>& batches,
                                  std::vector<TagUpdate>& merged) {
    auto& held = locked.held;
    batches.swap(held.batches);
    merged.swap(held.mergedUpdates);
    held.mergedIndex.clear();
    held.mergedSlots.clear();
    held.merging = false;
    held.values = 0;
    locked.bytes = 0;
}

// The filter acts only in fold(): batches handed out whole still carry other tags, and what is
// already merged stays.
void TagBatchesWaiting::mergeOnly(TagIds tags) {
    waiting.takeAside([&tags](Locked& locked) {
        locked.held.merged = std::move(tags);
        return 0;
    });
}

TagBatchesWaiting::Figures TagBatchesWaiting::figures() const {
    return waiting.look([](Held const& held) { return held.figures; });
}

void TagBatchesWaiting::foldHeldBatches(Locked& locked) const {
    auto& held = locked.held;
    held.merging = true;
    // Both counts restart at zero because fold() adds every value it keeps again.
    held.values = 0;
    locked.bytes = 0;
    auto const batches = std::exchange(held.batches, {});
    for (auto const& batch : batches) fold(locked, *batch);
}

void TagBatchesWaiting::fold(Locked& locked, std::vector<TagUpdate> const& updates) const {
    auto& held = locked.held;
    auto& heldBytes = locked.bytes;
    for (auto const& update : updates) {
        if (held.merged && !held.merged->contains(update.id)) continue;
        // The index stored is the place the new update takes just below, so both appends must
        // follow at once to keep index, updates and slots in step.
        auto const [entry, added] =
            held.mergedIndex.try_emplace(Key{update.id, update.sessionId}, held.mergedUpdates.size());
        if (added) {
            auto& kept = held.mergedUpdates.emplace_back();
            held.mergedSlots.emplace_back();
            kept.id = update.id;
            kept.name = update.name;
            kept.sessionId = update.sessionId;
            // The key's copy of the id beside the update's.
            heldBytes += sizeof(TagUpdate) + 2 * kept.id.size() + kept.name.size() + SLOT_BYTES;
        }
        auto& values = held.mergedUpdates[entry->second].values;
        auto& slots = held.mergedSlots[entry->second];
        for (auto const& value : update.values) {
            // A refused value is dropped even when its element holds none yet, and is not counted
            // as merged.
            if (replaces && !replaces(value.state)) continue;
            TagFieldValue* slot = nullptr;
            // Elements come in element order: most are where their index says.
            if (value.index < values.size() && values[value.index].index == value.index) {
                slot = &values[value.index];
            } else if (!values.empty()) {
                // The map is built at the first value not found at its own index. With elements 4
                // and 5 held at positions 0 and 1, a new value for 5 fails the direct test and is
                // found through the map at 1.
                if (slots.empty()) {
                    for (std::size_t position = 0; position < values.size(); ++position) {
                        slots.emplace(values[position].index, position);
                    }
                    heldBytes += values.size() * SLOT_BYTES;
                }
                if (auto const found = slots.find(value.index); found != slots.end()) slot = &values[found->second];
            }
            if (slot == nullptr) {
                // Once built, the map must learn of each appended element, or the next value for
                // it would be appended as a duplicate.
                if (!slots.empty()) {
                    slots.emplace(value.index, values.size());
                    heldBytes += SLOT_BYTES;
                }
                values.push_back(value);
                ++held.values;
                heldBytes += valueBytes(value);
            } else {
                // A replacement changes the bytes only by the difference in text length: 10
                // characters replaced by 4 lower the count by 6.
                heldBytes = heldBytes - valueBytes(*slot) + valueBytes(value);
                *slot = value;
                ++held.figures.mergedValues;
                ++held.unreported;
            }
        }
    }
}

}  // namespace OstrelIot
