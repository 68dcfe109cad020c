#include "ostrel/host/broker/BrokerTagDefinitionStoreService.hpp"

namespace OstrelIot::SystemService {

using Target = ITagDefinitionService;

std::vector<TagDefinition> BrokerTagDefinitionStoreService::getTagDefinitions() {
    return getAllVector([](Target& target) { return target.getTagDefinitions(); });
}

// One store's list is handed on as it is; the lists of several stores are
// joined into a new one.
TagDefinitionList BrokerTagDefinitionStoreService::getTagDefinitionList() {
    std::vector<TagDefinitionList> lists;
    callAll([&](Target& target) { lists.push_back(target.getTagDefinitionList()); });
    std::erase_if(lists, [](TagDefinitionList const& list) { return !list || list->empty(); });
    if (lists.empty()) return makeTagDefinitionList({});
    if (lists.size() == 1) return lists.front();
    std::vector<TagDefinition> joined;
    for (auto const& list : lists) joined.insert(joined.end(), list->begin(), list->end());
    return makeTagDefinitionList(std::move(joined));
}

std::optional<TagDefinition> BrokerTagDefinitionStoreService::getTagDefinitionById(std::string const& id) {
    return getFirst([&](Target& target) { return target.getTagDefinitionById(id); });
}

void BrokerTagDefinitionStoreService::setTagDefinitions(std::vector<TagDefinition> const& definitions) {
    callAll([&](Target& target) { target.setTagDefinitions(definitions); });
}

void BrokerTagDefinitionStoreService::updateTagDefinition(TagDefinition const& definition) {
    callAll([&](Target& target) { target.updateTagDefinition(definition); });
}

TagDefinition BrokerTagDefinitionStoreService::createTagDefinition(TagDefinition const& definition) {
    return getFirst([&](Target& target) { return target.createTagDefinition(definition); });
}

// A list answer, but from the first store only: creating in several stores
// would give one definition several ids.
std::vector<TagDefinition> BrokerTagDefinitionStoreService::createTagDefinitions(
    std::vector<TagDefinition> const& definitions) {
    return getFirst([&](Target& target) { return target.createTagDefinitions(definitions); });
}

void BrokerTagDefinitionStoreService::removeTagDefinition(std::string const& id) {
    callAll([&](Target& target) { target.removeTagDefinition(id); });
}

// To the first store only, which answers: a create in several stores would
// give one definition several ids.
void BrokerTagDefinitionStoreService::changeTagDefinitions(TagDefinitionEdit edit, TagDefinitionChangeAnswer done) {
    auto const first = targets.empty() ? nullptr : targets.front().lock();
    if (!first) return done({});
    first->changeTagDefinitions(std::move(edit), std::move(done));
}

// Changes go to the first store (creates) or to every store (updates,
// removals); the first is the one that decides when they need not wait.
void BrokerTagDefinitionStoreService::whenReadyForChanges(std::function<void()> ready) {
    auto const first = targets.empty() ? nullptr : targets.front().lock();
    if (!first) return ready();
    first->whenReadyForChanges(std::move(ready));
}

}  // namespace OstrelIot::SystemService
