#pragma once

#include "ostrel/core/TagValue.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace OstrelIot {

// One write order: the same four arguments as the tag service's single write.
struct WriteTagRequest {
    std::string id;
    TagValue value;
    std::uint64_t index = 0;
    // For session-local tags: the operator session that writes.
    std::optional<std::uint64_t> sessionId;

    bool operator==(WriteTagRequest const&) const = default;
};

}  // namespace OstrelIot
