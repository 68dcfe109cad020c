#pragma once

#include <string_view>

namespace OstrelIot {

// Compares secrets (password digests, token signatures) in a time that does
// not depend on where they first differ, so that a client cannot find a
// valid value byte by byte by timing refusals. Only the length may show.
bool equalInConstantTime(std::string_view a, std::string_view b);

}  // namespace OstrelIot
