/*
 * Turns tag ids or single element indexes into ranges of elements. The id texts are parsed into
 * pairs of tag and index, the pairs are grouped by tag, and each group is cut into runs of
 * consecutive indexes.
 */
#include "ostrel/core/TagElements.hpp"
#include "ostrel/core/WholeTags.hpp"

#include "ostrel/core/TagHelper.hpp"

#include <exception>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace OstrelIot {

// Sorts the caller's indexes in place and drops duplicates: 7, 3, 4, 4, 5 becomes 3, 4, 5, 7 and
// gives two ranges, 3 with count 3 and 7 with count 1.
void appendElementRanges(std::vector<TagElements>& ranges, std::string const& id, std::vector<std::uint32_t>& indexes) {
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    for (std::size_t i = 0; i < indexes.size();) {
        auto j = i;
        while (j + 1 < indexes.size() && indexes[j + 1] == indexes[j] + 1) ++j;
        ranges.push_back({id, indexes[i], indexes[j] - indexes[i] + 1});
        i = j + 1;
    }
}

std::vector<TagElements> wholeTags(std::vector<std::string> const& ids) {
    std::vector<TagElements> ranges;
    ranges.reserve(ids.size());
    // The views point into ids, which outlives the set. A repeated id keeps its first place.
    std::unordered_set<std::string_view> named;
    named.reserve(ids.size());
    for (auto const& id : ids) {
        if (named.insert(id).second) ranges.push_back(wholeTag(id));
    }
    return ranges;
}

std::vector<TagElements> elementRanges(std::vector<std::pair<std::string, std::uint32_t>> const& elements) {
    std::vector<TagElements> ranges;
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> indexes;
    // The hash map has no order of its own, so the tags are listed here as first mentioned.
    std::vector<std::string const*> order;
    for (auto const& [tagId, index] : elements) {
        auto [at, added] = indexes.try_emplace(tagId);
        if (added) order.push_back(&tagId);
        at->second.push_back(index);
    }
    for (auto const* id : order) appendElementRanges(ranges, *id, indexes.find(*id)->second);
    return ranges;
}

std::vector<TagElements> elementRangesOfIds(std::vector<std::string_view> const& elementIds) {
    std::vector<std::pair<std::string, std::uint32_t>> elements;
    elements.reserve(elementIds.size());
    for (auto const id : elementIds) {
        try {
            // An id that does not parse is skipped and the others still count.
            elements.push_back(TagHelper::uniqueSimpleTagIdToTagId(std::string(id)));
        } catch (std::exception const&) {
        }
    }
    return elementRanges(elements);
}

}  // namespace OstrelIot
