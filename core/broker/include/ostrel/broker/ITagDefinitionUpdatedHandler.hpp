#pragma once

#include "ostrel/core/TagDefinition.hpp"

#include <vector>

namespace OstrelIot {

// Event: the complete set of tag definitions after any change.
class ITagDefinitionUpdatedHandler {
public:
    virtual ~ITagDefinitionUpdatedHandler() = default;
    virtual void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) = 0;
};

}  // namespace OstrelIot
