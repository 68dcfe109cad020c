#pragma once

#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagEnums.hpp"

namespace OstrelIot {

// Event: one tag definition created, updated or removed.
class ITagDefinitionUpdatedDetailHandler {
public:
    virtual ~ITagDefinitionUpdatedDetailHandler() = default;
    virtual void tagDefinitionUpdatedDetail(TagDefinitionUpdateType type, TagDefinition const& definition) = 0;
};

}  // namespace OstrelIot
