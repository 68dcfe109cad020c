#include "ostrel/core/TagDefinitionList.hpp"

#include <utility>

namespace OstrelIot {

TagDefinitionList makeTagDefinitionList(std::vector<TagDefinition> definitions) {
    return std::make_shared<std::vector<TagDefinition> const>(std::move(definitions));
}

}  // namespace OstrelIot
