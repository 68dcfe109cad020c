/*
 * Keeps text entries sorted by key in one shared block, so that look-ups are binary searches. The
 * changes in insert_or_assign and erase are made on a copy, which assign puts in as a new block;
 * whoever still shares the old block keeps seeing the old entries.
 */
#include "ostrel/core/TagParameters.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace OstrelIot {

TagParameters::TagParameters(std::initializer_list<value_type> entries) {
    // As the map did: the first of a repeated key stays.
    std::vector<value_type> sorted(entries);
    // Stable, so that equal keys keep their given order and unique leaves the first: {b,1}, {a,2},
    // {b,3} becomes a=2, b=1.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](value_type const& a, value_type const& b) { return a.first < b.first; });
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [](value_type const& a, value_type const& b) { return a.first == b.first; }),
                 sorted.end());
    assign(std::move(sorted));
}

TagParameters::TagParameters(std::map<std::string, std::string> const& entries) {
    // A map is already ascending without repeated keys, as assign needs it.
    std::vector<value_type> sorted(entries.begin(), entries.end());
    assign(std::move(sorted));
}

// The entries must come sorted by key and without duplicates: nothing is checked here, and
// lowerBound relies on it.
void TagParameters::assign(std::vector<value_type> entries) {
    auto const count = entries.size();
    if (count == 0) {
        block.reset();
        entryCount = 0;
        return;
    }
    // One allocation for the counter and the entries.
    auto fresh = std::make_shared<value_type[]>(count);
    std::move(entries.begin(), entries.end(), fresh.get());
    block = std::move(fresh);
    entryCount = count;
}

TagParameters::const_iterator TagParameters::lowerBound(std::string_view key) const {
    return std::lower_bound(begin(), end(), key,
                            [](value_type const& entry, std::string_view wanted) { return entry.first < wanted; });
}

TagParameters::const_iterator TagParameters::find(std::string_view key) const {
    auto const found = lowerBound(key);
    return found != end() && found->first == key ? found : end();
}

std::string const& TagParameters::at(std::string_view key) const {
    auto const found = find(key);
    if (found == end()) throw std::out_of_range("map::at");
    return found->second;
}

void TagParameters::insert_or_assign(std::string_view key, std::string value) {
    auto const position = lowerBound(key);
    // An unchanged value costs no new block, and the present one stays shared.
    if (position != end() && position->first == key && position->second == value) return;
    std::vector<value_type> changed(begin(), end());
    // The position points into the old block; only its offset is valid in the copy.
    auto const slot = changed.begin() + (position - begin());
    if (slot != changed.end() && slot->first == key) {
        slot->second = std::move(value);
    } else {
        changed.insert(slot, value_type(std::string(key), std::move(value)));
    }
    assign(std::move(changed));
}

std::string& TagParameters::operator[](std::string_view key) {
    if (!contains(key)) {
        insert_or_assign(key, std::string());
    } else if (block.use_count() > 1) {
        // The caller may write through the returned reference: without a block of its own, that
        // write would show in the other holders too.
        assign(std::vector<value_type>(begin(), end()));
    }
    // Looked up only now, since both branches above may have replaced the block.
    return const_cast<value_type*>(find(key))->second;
}

bool TagParameters::emplace(std::string_view key, std::string value) {
    if (contains(key)) return false;
    insert_or_assign(key, std::move(value));
    return true;
}

std::size_t TagParameters::erase(std::string_view key) {
    auto const found = find(key);
    if (found == end()) return 0;
    std::vector<value_type> changed(begin(), found);
    changed.insert(changed.end(), found + 1, end());
    assign(std::move(changed));
    return 1;
}

void TagParameters::clear() {
    block.reset();
    entryCount = 0;
}

bool TagParameters::operator==(TagParameters const& other) const {
    // Holders of the same block need no comparison of their entries.
    if (block == other.block && entryCount == other.entryCount) return true;
    return std::equal(begin(), end(), other.begin(), other.end());
}

}  // namespace OstrelIot
