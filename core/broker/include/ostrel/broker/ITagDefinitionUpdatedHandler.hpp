#pragma once

#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagDefinitionList.hpp"

#include <vector>

namespace OstrelIot {

// Event: the complete set of tag definitions after any change.
class ITagDefinitionUpdatedHandler {
public:
    virtual ~ITagDefinitionUpdatedHandler() = default;
    virtual void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) = 0;
    // The same event with the list shared (never null): the definition store
    // and the broker send this one. A handler that keeps the definitions or
    // hands them to its own thread takes a share here instead of a copy.
    virtual void tagDefinitionListUpdated(TagDefinitionList const& definitions) { tagDefinitionsUpdated(*definitions); }
};

// A handler that takes the definitions only as the shared list: the event
// with a plain list is made one.
class TagDefinitionListHandler : public ITagDefinitionUpdatedHandler {
public:
    void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) final {
        tagDefinitionListUpdated(makeTagDefinitionList(definitions));
    }
    void tagDefinitionListUpdated(TagDefinitionList const& definitions) override = 0;
};

}  // namespace OstrelIot
