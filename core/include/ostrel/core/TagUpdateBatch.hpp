#pragma once

#include "ostrel/core/Tag.hpp"

#include <memory>
#include <vector>

namespace OstrelIot {

// One batch of value changes, built once and shared by every receiver.
using TagUpdateBatch = std::shared_ptr<std::vector<TagUpdate> const>;

}  // namespace OstrelIot
