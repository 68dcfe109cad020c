#pragma once

#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/WriteTagRequest.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// Writes of tag values. Every write reaches the tag cache and every driver;
// each applies the tags it serves and ignores the rest. A write on behalf of
// a client goes through writeTags with TagWriter::Client.
class ITagService {
public:
    virtual ~ITagService() = default;
    virtual void writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index,
                          std::optional<std::uint64_t> sessionId) = 0;
    // One order, queued whole or refused whole by each target, which looks
    // only at the order's writes of the tags it serves (a driver's text is
    // no business of the tag cache's room, nor a driver's queue of the
    // cache's tags), so that false says a write was refused by the one that
    // would have made it. False when a target refused it at once: its queue of writes is full now, the tag
    // cache has no room now for the texts the order brings (taken for the
    // whole order as it is queued, so that it is never applied in part for
    // want of it), or the order is past what the queue ever takes
    // (WriteOrderBounds, which a writer checks first to name the bound). The
    // other targets may have taken it. A refusal on a target's own thread
    // later (a value the tag does not take) is only logged there: a writer
    // that answers a client checks the value against the tag before.
    virtual bool writeTags(std::vector<WriteTagRequest> const& requests) = 0;
    virtual bool hasImport() = 0;
    virtual std::vector<TagDefinition> import(std::string const& content) = 0;
};

}  // namespace OstrelIot
