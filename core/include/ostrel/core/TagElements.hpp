#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OstrelIot {

// Elements of one tag to read: from `first` on, `count` of them, cut at the
// tag's end.
struct TagElements {
    std::string id;
    std::uint32_t first = 0;
    std::uint32_t count = 0;

    bool operator==(TagElements const&) const = default;
};

// Elements named one by one (tag id, index) as ranges to read: the ranges of
// a tag follow each other, ascending, in the order the tags are first named;
// consecutive indexes make one range, a repeated element counts once. A
// reader that needs a few elements of a 65,536-element array asks for those.
std::vector<TagElements> elementRanges(std::vector<std::pair<std::string, std::uint32_t>> const& elements);
// Element ids ("<tag id>_<index>") the same way; an id that names no
// element is left out.
std::vector<TagElements> elementRangesOfIds(std::vector<std::string_view> const& elementIds);
// The indexes of one tag as ranges, appended; sorts them in place.
void appendElementRanges(std::vector<TagElements>& ranges, std::string const& id, std::vector<std::uint32_t>& indexes);

}  // namespace OstrelIot
