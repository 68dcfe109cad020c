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
    virtual void writeTags(std::vector<WriteTagRequest> const& requests) = 0;
    virtual bool hasImport() = 0;
    virtual std::vector<TagDefinition> import(std::string const& content) = 0;
};

}  // namespace OstrelIot
