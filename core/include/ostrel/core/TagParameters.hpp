#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OstrelIot {

// The driver parameters of one tag ("Connection", "Address", ...): a few
// key/value texts in ascending key order, read far more often than changed.
//
// Held flat in one block that copies share: the definition store's list, the
// drivers' definitions and every other holder of a definition point at the
// same block, and a change (rare: planning, imports, the tag editor) makes a
// new one. With ten thousand tags, a tree node per parameter and a copy per
// holder cost several megabytes; this costs one small block per tag.
//
// Reads as the ordered map it replaces: find/at/contains/count by key,
// iteration in key order with `first` and `second`. A block is never changed
// while shared, so copies may be read on any thread; changing one object is
// as unsafe from two threads as with any container.
class TagParameters {
public:
    using value_type = std::pair<std::string, std::string>;
    using const_iterator = value_type const*;
    using iterator = const_iterator;

    TagParameters() = default;
    TagParameters(std::initializer_list<value_type> entries);
    // Implicit: parsers collect into an ordered map and hand it over whole.
    TagParameters(std::map<std::string, std::string> const& entries);

    const_iterator begin() const { return block.get(); }
    const_iterator end() const { return block.get() + entryCount; }
    std::size_t size() const { return entryCount; }
    bool empty() const { return entryCount == 0; }

    // end() when missing.
    const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != end(); }
    std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
    // Fails with std::out_of_range ("map::at", as the map did) when missing.
    std::string const& at(std::string_view key) const;

    // Adds the key, or replaces its value.
    void insert_or_assign(std::string_view key, std::string value);
    // The value under the key, added empty when missing. The block becomes
    // this object's own first; the reference is good until the next change
    // or copy of this object.
    std::string& operator[](std::string_view key);
    // Adds the key unless present; true when added.
    bool emplace(std::string_view key, std::string value);
    // The number of entries removed (0 or 1).
    std::size_t erase(std::string_view key);
    void clear();

    std::map<std::string, std::string> toMap() const { return {begin(), end()}; }

    // Same keys with same values; blocks that are shared compare at once.
    bool operator==(TagParameters const& other) const;

private:
    // Takes entries sorted by distinct keys into a block of its own.
    void assign(std::vector<value_type> entries);
    const_iterator lowerBound(std::string_view key) const;

    std::shared_ptr<value_type[]> block;
    std::size_t entryCount = 0;
};

}  // namespace OstrelIot
