#include "ostrel/core/JsonBody.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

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

[[noreturn]] void refuseNesting() {
    throw std::invalid_argument(fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH));
}

// The parser's events, built into a value by the library's own builder (the
// one json::parse uses without a callback), the nesting counted as each
// container opens: one past MAX_JSON_DEPTH is refused with
// std::invalid_argument before it is built. Not the library's parse with a
// callback: after every object it ends, that one walks the whole container
// around it for a value to drop, so an array of n small objects cost it
// n * n / 2 steps (a 4 MiB file of them, a minute of its thread).
//
// With `element` given and an array at the top, each element of that array
// is built alone and handed over at its end, and the array is never built.
class NestingCheckedBuilder {
public:
    using json = nlohmann::json;

    NestingCheckedBuilder(json& result, std::function<void(json&&)> const* element) : whole(result), element(element) {}

    // Whether the elements of an array at the top were handed over.
    bool handedElements() const { return list; }

    // The parser's events (nlohmann::json_sax).

    bool null() {
        return scalar([](Builder& to) { return to.null(); });
    }
    bool boolean(bool value) {
        return scalar([value](Builder& to) { return to.boolean(value); });
    }
    bool number_integer(json::number_integer_t value) {
        return scalar([value](Builder& to) { return to.number_integer(value); });
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return scalar([value](Builder& to) { return to.number_unsigned(value); });
    }
    bool number_float(json::number_float_t value, json::string_t const& text) {
        return scalar([value, &text](Builder& to) { return to.number_float(value, text); });
    }
    bool string(json::string_t& value) {
        return scalar([&value](Builder& to) { return to.string(value); });
    }
    bool binary(json::binary_t& value) {
        return scalar([&value](Builder& to) { return to.binary(value); });
    }
    bool start_object(std::size_t elements) {
        return open([elements](Builder& to) { return to.start_object(elements); });
    }
    bool start_array(std::size_t elements) {
        if (element != nullptr && depth == 0) {
            list = true;
            ++depth;
            return true;
        }
        return open([elements](Builder& to) { return to.start_array(elements); });
    }
    bool key(json::string_t& name) { return target().key(name); }
    bool end_object() {
        return close([](Builder& to) { return to.end_object(); });
    }
    bool end_array() {
        if (list && depth == 1) {
            --depth;
            return true;
        }
        return close([](Builder& to) { return to.end_array(); });
    }
    template <class Error>
    bool parse_error(std::size_t /*position*/, std::string const& /*token*/, Error const& error) {
        throw error;
    }

private:
    using Builder = nlohmann::detail::json_sax_dom_parser<json>;

    // The builder of the value at hand: the element's, inside a list.
    Builder& target() { return list ? *piece : whole; }

    // Inside a list, an element begins at its depth.
    void begin() {
        if (!list || depth != 1) return;
        current = json();
        piece.emplace(current);
    }

    // Inside a list, an element ends back at its depth.
    void end() {
        if (!list || depth != 1) return;
        piece.reset();
        (*element)(std::move(current));
    }

    template <class Event>
    bool scalar(Event const& event) {
        begin();
        event(target());
        end();
        return true;
    }

    template <class Event>
    bool open(Event const& event) {
        begin();
        if (++depth > MAX_JSON_DEPTH) refuseNesting();
        return event(target());
    }

    template <class Event>
    bool close(Event const& event) {
        event(target());
        --depth;
        end();
        return true;
    }

    Builder whole;
    std::function<void(json&&)> const* element;
    // Containers open around the event at hand.
    std::size_t depth = 0;
    bool list = false;
    json current;
    std::optional<Builder> piece;
};

// Parses `input` (text or a stream) with NestingCheckedBuilder: the value,
// or a discarded one when its elements were handed over.
template <class Input>
nlohmann::json parseNestingChecked(Input&& input, std::function<void(nlohmann::json&&)> const* element = nullptr) {
    nlohmann::json result;
    NestingCheckedBuilder builder(result, element);
    nlohmann::json::sax_parse(std::forward<Input>(input), &builder);
    if (builder.handedElements()) return nlohmann::json(nlohmann::json::value_t::discarded);
    return result;
}

}  // namespace

std::size_t jsonNestingDepth(std::string_view text, std::size_t limit) {
    return shapeOf(text, limit, std::numeric_limits<std::size_t>::max()).deepest;
}

nlohmann::json parseJsonBody(std::string_view text) {
    if (jsonNestingDepth(text) > MAX_JSON_DEPTH) {
        refuseNesting();
    }
    return nlohmann::json::parse(text);
}

nlohmann::json parseJsonBodyElements(std::string_view text, std::function<void(nlohmann::json&&)> const& element,
                                     std::function<void(std::size_t)> const& count) {
    auto const shape = shapeOf(text, MAX_JSON_DEPTH, std::numeric_limits<std::size_t>::max());
    if (shape.deepest > MAX_JSON_DEPTH) {
        refuseNesting();
    }
    if (count && shape.topElements > 0) count(shape.topElements);
    return parseNestingChecked(text, &element);
}

nlohmann::json parseJsonBody(std::string_view text, std::size_t maxTextBytes) {
    std::size_t const textLimit = maxTextBytes > std::numeric_limits<std::size_t>::max() / LONGEST_ESCAPE
                                      ? std::numeric_limits<std::size_t>::max()
                                      : maxTextBytes * LONGEST_ESCAPE;
    auto const shape = shapeOf(text, MAX_JSON_DEPTH, textLimit);
    if (shape.deepest > MAX_JSON_DEPTH) {
        refuseNesting();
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

nlohmann::json parseJsonStream(std::istream& in) { return parseNestingChecked(in); }

}  // namespace OstrelIot
