#pragma once

#include "ostrel/core/TagElements.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace OstrelIot {

// Every element of the tag, however many it holds: a whole tag read as a
// range, so that a reader of whole tags takes the same bounded steps as one
// of a few elements (ITagCacheService::readElements).
inline TagElements wholeTag(std::string id) { return {std::move(id), 0, std::numeric_limits<std::uint32_t>::max()}; }
// The tags named, whole, each id once in the order first named: a repeated
// id read twice would come as its elements twice over.
std::vector<TagElements> wholeTags(std::vector<std::string> const& ids);

}  // namespace OstrelIot
