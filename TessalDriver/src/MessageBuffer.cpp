#include "ostrel/driver/MessageBuffer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace OstrelIot {

std::string MessageBuffer::threadName(std::string const& driverName) {
    // Linux keeps at most 15 characters of a thread name.
    return fmt::format("{}-mb", driverName.substr(0, 12));
}

MessageBuffer::MessageBuffer(std::string driverName, std::int32_t bufferTime, std::shared_ptr<IBroker> broker)
    : bufferTime(bufferTime), driverName(std::move(driverName)), broker(std::move(broker)) {
    workerThread = std::thread([this] { workLoop(); });
    // A name the platform refuses leaves the thread unnamed; nothing else.
    ::pthread_setname_np(workerThread.native_handle(), threadName(this->driverName).c_str());
}

MessageBuffer::~MessageBuffer() {
    {
        std::lock_guard lock(pauseMutex);
        running = false;
    }
    pauseEnd.notify_all();
    workerThread.join();
}

namespace {

// What an update holds, its texts included: a flood of long texts costs
// the batch what it holds.
std::size_t bytesOf(TagUpdate const& update) {
    auto bytes =
        sizeof(TagUpdate) + update.id.size() + update.name.size() + update.values.size() * sizeof(TagFieldValue);
    for (auto const& element : update.values) {
        if (element.value.isText()) bytes += std::get<std::string>(element.value.value).size();
    }
    return bytes;
}

struct TagKey {
    std::string_view id;
    std::optional<std::uint32_t> sessionId;
    bool operator==(TagKey const&) const = default;
};

struct TagKeyHash {
    std::size_t operator()(TagKey const& key) const {
        return std::hash<std::string_view>()(key.id) ^ (key.sessionId ? *key.sessionId + 1u : 0u);
    }
};

}  // namespace

void MessageBuffer::addMessage(TagUpdate update) {
    std::lock_guard lock(mutex);
    batch.push_back(std::move(update));
    counted();
}

void MessageBuffer::counted() {
    batchBytes += bytesOf(batch.back());
    if (batchBytes > mergeAt) mergeBatch();
}

// Newest first: the first update met of a tag is its newest and stays where
// it is; an older one gives it the elements it lacks and goes.
void MessageBuffer::mergeBatch() {
    std::unordered_map<TagKey, std::size_t, TagKeyHash> newest;
    newest.reserve(batch.size());
    std::vector<bool> dropped(batch.size(), false);
    std::vector<std::uint32_t> present;
    for (auto i = batch.size(); i-- > 0;) {
        auto& update = batch[i];
        auto const [found, first] = newest.try_emplace(TagKey{update.id, update.sessionId}, i);
        if (first) continue;
        auto& kept = batch[found->second];
        auto const had = kept.values.size();
        // The newer update's elements looked up by index in a sorted list:
        // whole arrays merged into whole arrays cost n log n under the lock
        // the driver adds its values under, not n squared.
        present.clear();
        for (auto const& value : kept.values) present.push_back(value.index);
        std::sort(present.begin(), present.end());
        for (auto& element : update.values) {
            if (std::binary_search(present.begin(), present.end(), element.index)) {
                ++mergedValues;
            } else {
                kept.values.push_back(std::move(element));
            }
        }
        if (kept.values.size() != had) {
            std::sort(kept.values.begin(), kept.values.end(),
                      [](TagFieldValue const& a, TagFieldValue const& b) { return a.index < b.index; });
        }
        dropped[i] = true;
    }
    std::size_t keptCount = 0;
    batchBytes = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (dropped[i]) continue;
        if (keptCount != i) batch[keptCount] = std::move(batch[i]);
        batchBytes += bytesOf(batch[keptCount]);
        ++keptCount;
    }
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(keptCount), batch.end());
    mergeAt = std::max(MAX_BATCH_BYTES, 2 * batchBytes);
}

std::size_t MessageBuffer::collectedBytes() {
    std::lock_guard lock(mutex);
    return batchBytes;
}

void MessageBuffer::addUpdate(std::string const& id, std::string const& name, std::vector<TagFieldValue>& values) {
    {
        std::lock_guard lock(mutex);
        if (reusable.empty()) {
            batch.push_back(TagUpdate{id, name, std::nullopt, std::move(values)});
        } else {
            auto& update = reusable.back();
            update.id = id;
            update.name = name;
            update.sessionId.reset();
            // The earlier update's list goes back to the caller.
            update.values.swap(values);
            batch.push_back(std::move(update));
            reusable.pop_back();
        }
        counted();
    }
    // Emptied off the lock.
    values.clear();
}

namespace {

// Room for a period like the last one and a little more (an eighth). A
// list with more than twice that margin gives its room back: the lists are
// sized to the batch, so neither a burst nor a list's growth by doubling
// keeps its memory for good while the lists go round.
std::size_t margin(std::size_t lastSize) { return lastSize / 8 + 16; }
std::size_t roomFor(std::size_t lastSize) { return lastSize + margin(lastSize); }
bool oversized(std::size_t capacity, std::size_t lastSize) { return capacity > roomFor(lastSize) + margin(lastSize); }

}  // namespace

void MessageBuffer::workLoop() {
    std::size_t lastSize = 0;
    // The storage that takes the next batch; only this thread touches it.
    std::vector<TagUpdate> next;
    while (running) {
        auto returned = takeSpareList();
        // Updates of a returned list beyond what a period takes are freed
        // here, off the driver's thread.
        if (returned.size() > roomFor(lastSize)) returned.resize(roomFor(lastSize));
        if (oversized(next.capacity(), lastSize)) {
            next = {};
        }
        if (next.capacity() < roomFor(lastSize)) next.reserve(roomFor(lastSize));
        std::size_t merged = 0;
        {
            std::lock_guard lock(mutex);
            batch.swap(next);
            batchBytes = 0;
            mergeAt = MAX_BATCH_BYTES;
            merged = std::exchange(mergedValues, 0);
            if (reusable.empty()) reusable.swap(returned);
        }
        if (merged > 0) {
            if (auto const note = mergeLines.admit("merged")) {
                spdlog::warn(
                    "{}: {} tag values were merged into newer values of their elements while the "
                    "subscribers took their time{}",
                    driverName, merged, *note);
            }
        }
        auto ready = std::move(next);
        // What is left in hand: the used-up list of reusable updates, or a
        // returned one not needed because some are left (its updates are
        // freed here, off the driver's thread). Either way empty storage,
        // kept only when it fits the batch.
        returned.clear();
        next = oversized(returned.capacity(), ready.size()) ? std::vector<TagUpdate>() : std::move(returned);
        lastSize = ready.size();
        if (ready.empty()) {
            if (ready.capacity() > next.capacity() && !oversized(ready.capacity(), lastSize)) next.swap(ready);
        } else {
            // A batch that outgrew the list it was collected in: publish it
            // without the spare room its growth left.
            if (oversized(ready.capacity(), ready.size())) ready.shrink_to_fit();
            // A failing subscriber must not end publication for everyone.
            try {
                broker->getTagUpdatedHandler()->tagsUpdated(share(std::move(ready)));
            } catch (std::exception const& e) {
                spdlog::error("{}: {}", driverName, e.what());
            }
        }
        pause();
    }
}

std::vector<TagUpdate> MessageBuffer::takeSpareList() {
    std::lock_guard lock(spares->mutex);
    auto list = std::move(spares->list);
    spares->list.clear();
    return list;
}

// The last holder of a batch hands it back whole, unless a spare list is
// waiting already: one spare covers a steady flow (a batch published, the
// previous one returned), and any further list is freed by its last holder,
// as it would have been without reuse.
TagUpdateBatch MessageBuffer::share(std::vector<TagUpdate> list) {
    return TagUpdateBatch(
        new std::vector<TagUpdate>(std::move(list)), [spares = spares](std::vector<TagUpdate> const* published) {
            std::unique_ptr<std::vector<TagUpdate>> owned(const_cast<std::vector<TagUpdate>*>(published));
            // A list not kept is freed after the lock is
            // released (`owned` ends after `lock`).
            std::lock_guard lock(spares->mutex);
            if (spares->list.empty()) spares->list = std::move(*owned);
        });
}

void MessageBuffer::pause() {
    auto const milliseconds = bufferTime.load();
    if (milliseconds < 1) return;
    std::unique_lock lock(pauseMutex);
    pauseEnd.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !running; });
}

}  // namespace OstrelIot
