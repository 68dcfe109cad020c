#include "ostrel/core/JsonBody.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace OstrelIot {

std::size_t jsonNestingDepth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inText = false;
    bool escaped = false;
    for (char const c : text) {
        if (inText) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inText = false;
            }
            continue;
        }
        switch (c) {
            case '"': inText = true; break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > limit) return deepest;
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

nlohmann::json parseJsonBody(std::string_view text) {
    if (jsonNestingDepth(text) > MAX_JSON_DEPTH) {
        throw std::invalid_argument(fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH));
    }
    return nlohmann::json::parse(text);
}

nlohmann::json parseJsonBodyOrDiscarded(std::string_view text) {
    if (jsonNestingDepth(text) > MAX_JSON_DEPTH) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::json parseJsonStream(std::istream& in) {
    using Event = nlohmann::json::parse_event_t;
    // The parser gives the number of containers around the one it starts.
    return nlohmann::json::parse(in, [](int depth, Event event, nlohmann::json&) {
        if ((event == Event::object_start || event == Event::array_start) &&
            static_cast<std::size_t>(depth) >= MAX_JSON_DEPTH) {
            throw std::invalid_argument(fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH));
        }
        return true;
    });
}

}  // namespace OstrelIot
