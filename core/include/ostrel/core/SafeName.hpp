#pragma once

#include <string_view>

namespace OstrelIot {

// The one check for a name from outside (a request, an upload, a list file)
// that becomes a single folder or file name below a folder of ours: it must
// not be empty, "." or "..", nor hold a path separator or a zero byte, so it
// can never name that folder itself or anything outside it.
bool isSafePathComponent(std::string_view name);

}  // namespace OstrelIot
