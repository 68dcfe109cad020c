#pragma once

#include "ostrel/core/Tag.hpp"

#include <optional>
#include <span>
#include <string>

namespace OstrelIot {

// Collects the value changes of one driver for batched publication.
class IMessageBuffer {
public:
    virtual ~IMessageBuffer() = default;
    virtual void addMessage(TagUpdate update) = 0;
    // addMessage of an update without session id given by its parts, which
    // the buffer copies: a buffer that keeps the storage of published
    // updates fills it in anew, and a busy driver allocates nothing.
    virtual void addUpdate(std::string const& id, std::string const& name, std::span<TagFieldValue const> values) {
        addMessage(TagUpdate{id, name, std::nullopt, {values.begin(), values.end()}});
    }
};

}  // namespace OstrelIot
