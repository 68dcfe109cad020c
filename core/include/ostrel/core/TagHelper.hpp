#pragma once

#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TagDefinition.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OstrelIot {

// Tag ids and counts. A unique element id is the tag id, "_" and the decimal
// element index ("2_17_3" is element 3 of tag "2_17").
class TagHelper {
public:
    // Names of the variables the system creates by itself.
    static std::set<std::string> const DEFAULT_VARIABLES;

    // Splits at the last "_" followed only by digits; the tag id may hold
    // letters, digits, "_" and "-" only. Throws "Not a valid uniqueTagId: {}".
    static std::pair<std::string, std::uint32_t> uniqueTagIdToTagId(std::string const& uniqueTagId);
    // Splits at the last "_" without checking the tag id's characters; the
    // index is read like strtoull (leading blanks, longest digit prefix).
    static std::pair<std::string, std::uint32_t> uniqueSimpleTagIdToTagId(std::string const& uniqueTagId);
    // The tag id part of an element id, up to its last "_", without checking
    // anything else; nothing without a "_". Every id "<tag id>_<index>" built
    // from a tag's update has this tag id, so a set of them filters updates.
    static std::optional<std::string_view> elementTagId(std::string_view uniqueTagId) {
        auto const separator = uniqueTagId.rfind('_');
        if (separator == std::string_view::npos) return std::nullopt;
        return uniqueTagId.substr(0, separator);
    }
    // The type digit of an engineering-tool id ("3_12" is a String tag).
    // Throws "Not a valid TagId: {}".
    static TagType getTagType(std::string const& tagId);

    static TagUpdate tagToTagUpdate(Tag const& tag);
    static TagUpdate tagToTagUpdate(Tag&& tag);

    // Tags of the project without the system's own default variables.
    static std::size_t getTagCountByTagDefinitions(std::vector<TagDefinition> const& definitions);
    // Distinct drivers other than "Merker".
    static std::size_t getDriverCountByTagDefinitions(std::vector<TagDefinition> const& definitions);
};

}  // namespace OstrelIot
