#pragma once

#include "ostrel/core/TagUpdateBatch.hpp"

namespace OstrelIot {

// Event: a batch of value changes. A receiver that keeps the batch beyond
// the call keeps a share of the handle, never a copy of the list.
class ITagUpdatedHandler {
public:
    virtual ~ITagUpdatedHandler() = default;
    virtual void tagsUpdated(TagUpdateBatch const& updates) = 0;
};

}  // namespace OstrelIot
