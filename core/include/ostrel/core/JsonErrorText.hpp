#pragma once

#include "ostrel/core/LogText.hpp"

#include <string>
#include <string_view>

namespace OstrelIot {

// An error of the JSON library as the one who sent the text reads it:
// "key 'name' not found" without the library's "[json.exception.out_of_range.403] ",
// cut as a log line is (cutForLog). Any other error's text is only cut.
inline std::string readableJsonError(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (auto const end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return cutForLog(what);
}

}  // namespace OstrelIot
