#pragma once

#include "ostrel/core/Tag.hpp"

namespace OstrelIot {

// Collects the value changes of one driver for batched publication.
class IMessageBuffer {
public:
    virtual ~IMessageBuffer() = default;
    virtual void addMessage(TagUpdate update) = 0;
};

}  // namespace OstrelIot
