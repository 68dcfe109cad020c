#include "ostrel/core/SafeName.hpp"

#include <utf8.h>

namespace OstrelIot {

bool isSafePathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length keeps the NUL in the set; otherwise the literal would end after the
    // slash.
    return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The leading dot is refused because folders renamed by a project deletion start with one.
bool isProjectName(std::string_view name) {
    return isSafePathComponent(name) && !name.starts_with('.') && name != PROJECT_LIST_FILE_NAME &&
           utf8::is_valid(name.begin(), name.end());
}

}  // namespace OstrelIot
