#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

// Values that a thread of a driver's own (a connection's thread, a link's
// receive thread) hands to the driver thread, oldest first, one step of the
// driver thread per batch.
//
// While the driver thread is held up (a slow write, a device that takes its
// time, a loaded machine), values keep arriving as fast as the device
// publishes them. Once those waiting hold more than their bound, the older
// values of every key that has a newer one waiting are dropped: the driver
// thread later shows each key's newest value, which is all a tag shows, and
// what waits is bounded by the number of keys (the tags or data points the
// driver was given) instead of by how long the thread was held. A value is
// never replaced by an older one: the list keeps the order of arrival.
template <class Key, class Value>
class ValueHandOver {
public:
    struct Entry {
        Key key;
        Value value;
        // What the entry holds, its own size included.
        std::size_t bytes = 0;
    };

    explicit ValueHandOver(std::size_t maxBytes) : maxBytes(maxBytes), compactAt(maxBytes) {}

    // Any thread. true when nothing was waiting: the caller posts the one
    // step that takes this value and all that follow it until that step
    // runs.
    bool add(Key key, Value value, std::size_t bytes) {
        std::lock_guard lock(mutex);
        auto const first = entries.empty();
        entries.push_back(Entry{std::move(key), std::move(value), bytes});
        held += bytes;
        if (held > compactAt) compact();
        return first;
    }

    // Any thread: adds every entry of `added` (oldest first) under one lock
    // and leaves it empty. true as for add.
    bool add(std::vector<Entry>& added) {
        if (added.empty()) return false;
        bool first = false;
        {
            std::lock_guard lock(mutex);
            first = entries.empty();
            if (first) {
                entries.swap(added);
            } else {
                entries.insert(entries.end(), std::make_move_iterator(added.begin()),
                               std::make_move_iterator(added.end()));
            }
            for (auto const& entry : first ? entries : added) held += entry.bytes;
            if (held > compactAt) compact();
        }
        added.clear();
        return first;
    }

    // The driver thread: everything waiting, oldest first, in place of what
    // `taken` held (its storage takes the next values, so that a steady flow
    // allocates nothing).
    void take(std::vector<Entry>& taken) {
        taken.clear();
        std::lock_guard lock(mutex);
        entries.swap(taken);
        held = 0;
        compactAt = maxBytes;
    }

    // How many values were dropped for a newer one of their key since the
    // last call.
    std::size_t takeDropped() {
        std::lock_guard lock(mutex);
        return std::exchange(dropped, 0);
    }

    std::size_t heldBytes() const {
        std::lock_guard lock(mutex);
        return held;
    }

private:
    // Keeps the newest entry of each key, in their order. When the newest
    // values alone hold more than the bound (more keys than it allows for),
    // the next pass waits until they have doubled, so that a steady flow
    // costs a pass now and then rather than one per value.
    void compact() {
        std::unordered_map<Key, std::size_t> newest;
        newest.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) newest[entries[i].key] = i;
        if (newest.size() != entries.size()) {
            std::size_t kept = 0;
            held = 0;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (newest[entries[i].key] != i) continue;
                if (kept != i) entries[kept] = std::move(entries[i]);
                held += entries[kept].bytes;
                ++kept;
            }
            dropped += entries.size() - kept;
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
        }
        compactAt = std::max(maxBytes, 2 * held);
    }

    std::size_t const maxBytes;
    mutable std::mutex mutex;
    std::vector<Entry> entries;
    std::size_t held = 0;
    std::size_t compactAt;
    std::size_t dropped = 0;
};
