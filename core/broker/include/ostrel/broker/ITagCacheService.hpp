#pragma once

#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TagElements.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// Snapshot of the current values: the global tags and, with a session id,
// that session's local tags.
class ITagCacheService {
public:
    virtual ~ITagCacheService() = default;
    // Every tag of the project: as much as the project is large (a million
    // elements are some 70 MB), for the few callers that need them all.
    virtual std::vector<Tag> readAll(std::optional<std::uint32_t> const& sessionId) = 0;
    // The named tags only, as readAll has them (with a session id, its copy
    // of a local tag or the tag's defaults), each id once; ids of no tag
    // are left out. Answered, as readAll is, after every write queued
    // before it, and costing what is named, not what the project holds.
    virtual std::vector<Tag> read(std::optional<std::uint32_t> const& sessionId,
                                  std::vector<std::string> const& tagIds) = 0;
    // The named elements only, as read has them: one of a 65,536-element
    // array copies one element, not the array. Each value keeps its own
    // index. The ranges of one tag that follow each other in the list
    // come as one Tag, their values in the order named; elements past a
    // tag's end and ids of no tag are left out. Answered after every write
    // queued before it; a long list is read in steps, with the cache's
    // other work (writes, batches) between them, so the values of two
    // tags may come from moments a step apart.
    virtual std::vector<Tag> readElements(std::optional<std::uint32_t> const& sessionId,
                                          std::vector<TagElements> const& elements) = 0;
    // The tags a service writes on the system's behalf, which screens and
    // scripts read as facts (who is logged in, which groups are active, how
    // many alerts there are): a client's write of one of them
    // (TagWriter::Client) is dropped as the write of a constant is; the
    // services' own writes and the scripts' pass. A further call of the
    // same owner replaces its list. One-way.
    virtual void setSystemTags(std::string const& owner, std::vector<std::string> const& tagIds) = 0;
};

}  // namespace OstrelIot
