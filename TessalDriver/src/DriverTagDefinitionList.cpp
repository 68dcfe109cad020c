/*
 * Keeps a set of tag ids as a sorted list of pointers, without duplicates, so that a lookup is a
 * binary search. An id with a definition is not copied: its pointer leads to the key in the
 * definitions, which must outlive its use here. Other ids are copied into a list of their own.
 */
#include "ostrel/driver/DriverTagDefinitionList.hpp"

#include <algorithm>

namespace {

bool idBefore(std::string const* id, std::string_view key) { return *id < key; }

}  // namespace

RegisteredTagIds::RegisteredTagIds(std::vector<std::string> const& ids, DriverTagDefinitionIndex const& definitions) {
    std::size_t unknownCount = 0;
    for (auto const& id : ids) {
        if (!definitions.contains(id)) ++unknownCount;
    }
    // Room for every unknown id, repeats included: growth during the second loop would leave
    // pointers already in the sorted list dangling.
    unknown.reserve(unknownCount);
    sorted.reserve(ids.size());
    for (auto const& id : ids) {
        auto const found = definitions.find(id);
        if (found != definitions.end()) {
            sorted.push_back(&found->first);
        } else {
            sorted.push_back(&unknown.emplace_back(id));
        }
    }
    std::sort(sorted.begin(), sorted.end(), [](auto const* a, auto const* b) { return *a < *b; });
    sorted.erase(std::unique(sorted.begin(), sorted.end(), [](auto const* a, auto const* b) { return *a == *b; }),
                 sorted.end());
    sorted.shrink_to_fit();
}

bool RegisteredTagIds::contains(std::string_view id) const {
    auto const found = std::lower_bound(sorted.begin(), sorted.end(), id, idBefore);
    return found != sorted.end() && **found == id;
}

void RegisteredTagIds::clear() {
    sorted.clear();
    sorted.shrink_to_fit();
    unknown.clear();
    unknown.shrink_to_fit();
}
