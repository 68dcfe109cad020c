#pragma once

#include "ostrel/core/TagDefinition.hpp"

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace OstrelIot {

// The definitions handed round among the services: one list, never changed
// once made, of which each holder keeps a share. With ten thousand tags a
// copy per holder would cost several megabytes each.
using TagDefinitionList = std::shared_ptr<std::vector<TagDefinition> const>;

TagDefinitionList makeTagDefinitionList(std::vector<TagDefinition> definitions);

// The definitions of a shared list by id, for holders that look definitions
// up. The first of a repeated id counts. Holds a share of the list, so that
// the looked-up definitions stay valid as long as the index.
class TagDefinitionIndex {
public:
    TagDefinitionIndex() = default;
    explicit TagDefinitionIndex(TagDefinitionList list);

    // Null for an unknown id.
    TagDefinition const* find(std::string_view id) const;
    bool contains(std::string_view id) const { return find(id) != nullptr; }
    // Distinct ids.
    std::size_t size() const { return byId.size(); }
    bool empty() const { return byId.empty(); }
    // The list as it was handed over, repeated ids included; never null.
    std::vector<TagDefinition> const& list() const;

private:
    TagDefinitionList definitions;
    // The keys are the ids inside the shared list.
    std::unordered_map<std::string_view, TagDefinition const*> byId;
};

}  // namespace OstrelIot
