#include "ostrel/core/JsonBody.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace OstrelIot {

namespace {

// A JSON escape ("\u0001") spells one byte in at most six.
constexpr std::size_t LONGEST_ESCAPE = 6;

// The nesting of the text and its longest text as it stands, in one pass;
// stops once the nesting passes depthLimit or a text passes textLimit.
struct Shape {
    std::size_t deepest = 0;
    std::size_t longestText = 0;
    // Of an array at the top: its elements as the commas between them count
    // them (one for an empty array).
    std::size_t topElements = 0;
};

Shape shapeOf(std::string_view text, std::size_t depthLimit, std::size_t textLimit) {
    Shape shape;
    std::size_t depth = 0;
    std::size_t textStart = 0;
    bool inText = false;
    bool escaped = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char const c = text[at];
        if (inText) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inText = false;
                shape.longestText = std::max(shape.longestText, at - textStart);
                if (shape.longestText > textLimit) return shape;
            }
            continue;
        }
        switch (c) {
            case '"':
                inText = true;
                textStart = at + 1;
                break;
            case ',':
                if (depth == 1 && shape.topElements > 0) ++shape.topElements;
                break;
            case '[':
                if (depth == 0 && shape.deepest == 0) shape.topElements = 1;
                [[fallthrough]];
            case '{':
                if (++depth > shape.deepest) {
                    shape.deepest = depth;
                    if (shape.deepest > depthLimit) return shape;
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    // A text left open runs to the end.
    if (inText) shape.longestText = std::max(shape.longestText, text.size() - textStart);
    return shape;
}

}  // namespace

std::size_t jsonNestingDepth(std::string_view text, std::size_t limit) {
    return shapeOf(text, limit, std::numeric_limits<std::size_t>::max()).deepest;
}

nlohmann::json parseJsonBody(std::string_view text) {
    if (jsonNestingDepth(text) > MAX_JSON_DEPTH) {
        throw std::invalid_argument(fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH));
    }
    return nlohmann::json::parse(text);
}

nlohmann::json parseJsonBodyElements(std::string_view text, std::function<void(nlohmann::json&&)> const& element,
                                     std::function<void(std::size_t)> const& count) {
    auto const shape = shapeOf(text, MAX_JSON_DEPTH, std::numeric_limits<std::size_t>::max());
    if (shape.deepest > MAX_JSON_DEPTH) {
        throw std::invalid_argument(fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH));
    }
    if (count && shape.topElements > 0) count(shape.topElements);
    using Event = nlohmann::json::parse_event_t;
    bool list = false;
    // An element at depth 1 is complete at its own end (an object or array)
    // or as a plain value; false drops it from the array being built.
    auto const take = [&](int depth, Event event, nlohmann::json& parsed) {
        if (depth == 0 && event == Event::array_start) list = true;
        if (!list || depth != 1) return true;
        if (event != Event::object_end && event != Event::array_end && event != Event::value) return true;
        element(std::move(parsed));
        return false;
    };
    auto value = nlohmann::json::parse(text, take);
    if (list) return nlohmann::json(nlohmann::json::value_t::discarded);
    return value;
}

nlohmann::json parseJsonBody(std::string_view text, std::size_t maxTextBytes) {
    std::size_t const textLimit = maxTextBytes > std::numeric_limits<std::size_t>::max() / LONGEST_ESCAPE
                                      ? std::numeric_limits<std::size_t>::max()
                                      : maxTextBytes * LONGEST_ESCAPE;
    auto const shape = shapeOf(text, MAX_JSON_DEPTH, textLimit);
    if (shape.deepest > MAX_JSON_DEPTH) {
        throw std::invalid_argument(fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH));
    }
    if (shape.longestText > textLimit) {
        throw std::length_error(fmt::format("a JSON text longer than {} bytes", maxTextBytes));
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
