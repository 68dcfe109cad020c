#include "ostrel/core/NumberText.hpp"

#include <cerrno>
#include <cstdlib>

namespace OstrelIot {

std::optional<double> parseLeadingDouble(std::string const& text) {
    char const* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double const number = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) return std::nullopt;
    return number;
}

}  // namespace OstrelIot
