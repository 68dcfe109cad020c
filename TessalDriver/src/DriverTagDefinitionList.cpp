#include "ostrel/driver/DriverTagDefinitionList.hpp"

#include <algorithm>
#include <stdexcept>

DriverTagDefinitionList::DriverTagDefinitionList(std::vector<DriverTagDefinition> definitions)
    : definitions(std::make_shared<std::vector<DriverTagDefinition> const>(std::move(definitions))) {}

DriverTagDefinitionList::DriverTagDefinitionList(std::initializer_list<DriverTagDefinition> definitions)
    : DriverTagDefinitionList(std::vector<DriverTagDefinition>(definitions)) {}

std::vector<DriverTagDefinition> const& DriverTagDefinitionList::items() const {
    static std::vector<DriverTagDefinition> const none;
    return definitions ? *definitions : none;
}

DriverTagDefinitionIndex::DriverTagDefinitionIndex(DriverTagDefinitionList list) : source(std::move(list)) {
    auto const& items = source.items();
    byId.reserve(items.size());
    for (auto const& definition : items) byId.push_back(&definition);
    // Stable: of one id, the definitions stay in list order, and the last
    // of each run is the one that counts.
    std::stable_sort(byId.begin(), byId.end(), [](auto const* a, auto const* b) { return a->id < b->id; });
    auto kept = byId.begin();
    for (auto at = byId.begin(); at != byId.end(); ++at) {
        auto const next = at + 1;
        if (next != byId.end() && (*next)->id == (*at)->id) continue;
        *kept++ = *at;
    }
    byId.erase(kept, byId.end());
    byId.shrink_to_fit();
}

DriverTagDefinitionIndex::const_iterator DriverTagDefinitionIndex::find(std::string_view id) const {
    auto const found = std::lower_bound(byId.begin(), byId.end(), id,
                                        [](auto const* definition, std::string_view key) { return definition->id < key; });
    if (found == byId.end() || (*found)->id != id) return end();
    return const_iterator(byId.data() + (found - byId.begin()));
}

DriverTagDefinition const& DriverTagDefinitionIndex::at(std::string_view id) const {
    auto const found = find(id);
    if (found == end()) throw std::out_of_range("map::at");
    return found->second;
}

void DriverTagDefinitionIndex::clear() {
    byId.clear();
    byId.shrink_to_fit();
    source = DriverTagDefinitionList();
}

namespace {

bool idBefore(std::string const* id, std::string_view key) { return *id < key; }

}  // namespace

RegisteredTagIds::RegisteredTagIds(std::vector<std::string> const& ids, DriverTagDefinitionIndex const& definitions) {
    std::size_t unknownCount = 0;
    for (auto const& id : ids) {
        if (!definitions.contains(id)) ++unknownCount;
    }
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
