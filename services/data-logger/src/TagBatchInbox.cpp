#include "TagBatchInbox.hpp"

#include "LoggableState.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace OstrelIot::DataLogger {

namespace {
std::size_t valuesOf(std::vector<TagUpdate> const& updates) {
    std::size_t count = 0;
    for (auto const& update : updates) count += update.values.size();
    return count;
}
}  // namespace

TagBatchInbox::TagBatchInbox(std::size_t maxHeldValues) : maxHeldValues_(maxHeldValues) {}

bool TagBatchInbox::add(TagUpdateBatch const& batch) {
    if (!batch || batch->empty()) return false;
    std::lock_guard lock(mutex_);
    if (merging_) {
        fold(*batch);
    } else {
        batches_.push_back(batch);
        heldValues_ += valuesOf(*batch);
        if (heldValues_ > maxHeldValues_) foldHeldBatches();
    }
    figures_.heldValuesMax = std::max(figures_.heldValuesMax, heldValues_);
    if (turnAsked_) return false;
    turnAsked_ = true;
    return true;
}

std::vector<TagUpdateBatch> TagBatchInbox::take() {
    std::vector<TagUpdateBatch> taken;
    std::vector<TagUpdate> merged;
    std::uint64_t report = 0;
    {
        std::lock_guard lock(mutex_);
        emptyInto(taken, merged);
        auto const now = Clock::now();
        if (unreported_ > 0 && (!lastWarning_ || now - *lastWarning_ >= WARNING_INTERVAL)) {
            report = unreported_;
            unreported_ = 0;
            lastWarning_ = now;
        }
    }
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
    std::vector<TagUpdateBatch> dropped;
    std::vector<TagUpdate> merged;
    std::lock_guard lock(mutex_);
    emptyInto(dropped, merged);
}

void TagBatchInbox::emptyInto(std::vector<TagUpdateBatch>& batches, std::vector<TagUpdate>& merged) {
    batches.swap(batches_);
    merged.swap(merged_);
    mergedIndex_.clear();
    merging_ = false;
    heldValues_ = 0;
    turnAsked_ = false;
}

TagBatchInbox::Figures TagBatchInbox::figures() const {
    std::lock_guard lock(mutex_);
    return figures_;
}

void TagBatchInbox::foldHeldBatches() {
    merging_ = true;
    heldValues_ = 0;
    auto held = std::move(batches_);
    batches_.clear();
    for (auto const& batch : held) fold(*batch);
}

void TagBatchInbox::fold(std::vector<TagUpdate> const& updates) {
    for (auto const& update : updates) {
        auto const [entry, added] = mergedIndex_.try_emplace(update.id, merged_.size());
        if (added) {
            auto& kept = merged_.emplace_back();
            kept.id = update.id;
            kept.sessionId = update.sessionId;
        }
        auto& values = merged_[entry->second].values;
        for (auto const& value : update.values) {
            // The logger passes over such a value: it must not take the
            // place of a loggable one.
            if (!isLoggableState(value.state)) continue;
            // Elements come in element order: most are where their index says.
            auto slot = value.index < values.size() && values[value.index].index == value.index
                            ? values.begin() + value.index
                            : std::find_if(values.begin(), values.end(),
                                           [&value](TagFieldValue const& v) { return v.index == value.index; });
            if (slot == values.end()) {
                values.push_back(value);
                ++heldValues_;
            } else {
                *slot = value;
                ++figures_.mergedValues;
                ++unreported_;
            }
        }
    }
}

}  // namespace OstrelIot::DataLogger
