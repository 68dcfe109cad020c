/*
 * Moves the given definitions into a SharedList and returns its shared form.
 */
#include "ostrel/core/TagDefinitionList.hpp"

#include <utility>

namespace OstrelIot {

TagDefinitionList makeTagDefinitionList(std::vector<TagDefinition> definitions) {
    return SharedList<TagDefinition>(std::move(definitions)).share();
}

}  // namespace OstrelIot
