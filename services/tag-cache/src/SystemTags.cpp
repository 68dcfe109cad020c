/*
 * Keeps each owner's tag ids and rebuilds their union for lookups.
 */
#include "SystemTags.hpp"

namespace OstrelIot::TagCache {

void SystemTags::set(std::string const& owner, std::vector<std::string> tagIds) {
    if (tagIds.empty()) {
        byOwner.erase(owner);
    } else {
        byOwner.insert_or_assign(owner, std::move(tagIds));
    }
    // Rebuilt whole, since another owner may still name a dropped id.
    all.clear();
    for (auto const& [name, ids] : byOwner) all.insert(ids.begin(), ids.end());
}

}  // namespace OstrelIot::TagCache
