#pragma once

#include "ostrel/core/Tag.hpp"

#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// Collects the value changes of one driver for batched publication.
class IMessageBuffer {
public:
    virtual ~IMessageBuffer() = default;
    virtual void addMessage(TagUpdate update) = 0;
    // addMessage of an update without session id given by its parts. The
    // texts are copied and the values taken: `values` is left empty. A
    // buffer that keeps the storage of published updates leaves an earlier
    // update's list there, so that a busy driver neither allocates nor
    // copies values for every update.
    virtual void addUpdate(std::string const& id, std::string const& name, std::vector<TagFieldValue>& values) {
        addMessage(TagUpdate{id, name, std::nullopt, std::move(values)});
        values.clear();
    }
};

}  // namespace OstrelIot
