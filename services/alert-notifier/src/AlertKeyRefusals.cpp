/*
 * Keeps refusals in a fixed array beside a running count and builds the answer line from both on
 * request.
 */
#include "AlertKeyRefusals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace OstrelIot::AlertNotifier {

void AlertKeyRefusals::add(AlertRequest const& key, char const* reason) {
    // The count runs on past the array, so it serves as the next free index only while below
    // NAMED.
    if (refused < NAMED) named[refused] = Refusal{key, reason};
    ++refused;
}

std::string AlertKeyRefusals::text(char const* change, std::size_t total) const {
    if (refused == 0) return {};
    std::string text = fmt::format("Refused to {} {} of {} alert(s): ", change, refused, total);
    auto const shown = std::min(refused, NAMED);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i != 0) text += "; ";
        fmt::format_to(std::back_inserter(text), "Number {}, Instance {}: {}", named[i].key.Number,
                       named[i].key.Instance, named[i].reason);
    }
    // With 6 refusals, 4 are named and the line ends in "; and 2 more".
    if (refused > shown) fmt::format_to(std::back_inserter(text), "; and {} more", refused - shown);
    return text;
}

}  // namespace OstrelIot::AlertNotifier
