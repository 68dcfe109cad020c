#pragma once

#include "ostrel/core/Tag.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace OstrelIot {

// Snapshot of the current values: the global tags and, with a session id,
// that session's local tags.
class ITagCacheService {
public:
    virtual ~ITagCacheService() = default;
    virtual std::vector<Tag> readAll(std::optional<std::uint32_t> const& sessionId) = 0;
};

}  // namespace OstrelIot
