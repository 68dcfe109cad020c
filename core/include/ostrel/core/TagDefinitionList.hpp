#pragma once

#include "ostrel/core/DefinitionIndex.hpp"
#include "ostrel/core/TagDefinition.hpp"

#include <memory>
#include <vector>

namespace OstrelIot {

// The definitions handed round among the services: one list, never changed
// once made, of which each holder keeps a share. With ten thousand tags a
// copy per holder would cost several megabytes each.
using TagDefinitionList = std::shared_ptr<std::vector<TagDefinition> const>;

TagDefinitionList makeTagDefinitionList(std::vector<TagDefinition> definitions);

// The definitions of a shared list by id, for holders that look definitions
// up. The first of a repeated id counts.
using TagDefinitionIndex = DefinitionIndex<TagDefinition>;

}  // namespace OstrelIot
