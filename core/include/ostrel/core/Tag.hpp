#pragma once

#include "ostrel/core/TagEnums.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// The value of one element of a tag.
struct TagFieldValue {
    std::uint32_t index = 0;
    TagValue value;
    TimePoint timestamp{};
    TagState state = TagState::DRIVER_BUSY;

    bool operator==(TagFieldValue const&) const = default;
};

// The current value of a tag: one entry per element, in element order.
struct Tag {
    std::string id;
    std::string name;
    std::vector<TagFieldValue> values;

    bool operator==(Tag const&) const = default;
};

// A change of one tag: only the changed elements. Batches are published as one
// shared immutable list, so the record stays cheap to move.
struct TagUpdate {
    std::string id;
    std::string name;
    // Set only for a session-local tag: the operator session whose value changed.
    std::optional<std::uint32_t> sessionId;
    std::vector<TagFieldValue> values;

    bool operator==(TagUpdate const&) const = default;
};

}  // namespace OstrelIot
