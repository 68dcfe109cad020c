#pragma once

#include "ostrel/core/Tag.hpp"

#include <memory>
#include <vector>

namespace OstrelIot {

// One batch of value changes, built once and shared by every receiver.
using TagUpdateBatch = std::shared_ptr<std::vector<TagUpdate> const>;

// Event: a batch of value changes. A receiver that keeps the batch beyond
// the call keeps a share of the handle, never a copy of the list.
class ITagUpdatedHandler {
public:
    virtual ~ITagUpdatedHandler() = default;
    virtual void tagsUpdated(TagUpdateBatch const& updates) = 0;
};

}  // namespace OstrelIot
