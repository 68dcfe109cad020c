#include "ostrel/core/TagDefinitionList.hpp"

#include <utility>

namespace OstrelIot {

TagDefinitionList makeTagDefinitionList(std::vector<TagDefinition> definitions) {
    return std::make_shared<std::vector<TagDefinition> const>(std::move(definitions));
}

TagDefinitionIndex::TagDefinitionIndex(TagDefinitionList list) : definitions(std::move(list)) {
    if (!definitions) return;
    byId.reserve(definitions->size());
    for (auto const& definition : *definitions) byId.try_emplace(definition.id, &definition);
}

TagDefinition const* TagDefinitionIndex::find(std::string_view id) const {
    auto const found = byId.find(id);
    return found == byId.end() ? nullptr : found->second;
}

std::vector<TagDefinition> const& TagDefinitionIndex::list() const {
    static std::vector<TagDefinition> const none;
    return definitions ? *definitions : none;
}

}  // namespace OstrelIot
