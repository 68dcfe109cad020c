/*
 * Reads numbers from text and reports failure as an empty optional: one parser ignores what
 * follows the number, the other must use up the whole text.
 */
#include "ostrel/core/NumberText.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace OstrelIot {

std::optional<double> parseLeadingDouble(std::string const& text) {
    char const* begin = text.c_str();
    char* end = nullptr;
    // strtod leaves errno alone on success, so an old ERANGE would reject a good number.
    errno = 0;
    double const number = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) return std::nullopt;
    return number;
}

std::optional<std::int64_t> parseWholeDecimal(std::string_view text) {
    std::int64_t number = 0;
    char const* const end = text.data() + text.size();
    auto const [stop, error] = std::from_chars(text.data(), end, number);
    // from_chars skips no blanks and takes no plus sign: "-7" gives -7, but " 7", "+7" and "7a"
    // give nothing.
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return number;
}

}  // namespace OstrelIot
