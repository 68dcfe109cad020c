#include "ostrel/core/JsonBody.hpp"

#include "ostrel/core/LogText.hpp"

#include <fmt/format.h>
#include <utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace OstrelIot {

namespace {

// A JSON escape ("\u0001") spells one byte in at most six.
constexpr std::size_t LONGEST_ESCAPE = 6;

// A body's text of at least this many bytes as it stands is decoded apart,
// before the parse, into a string of its own of its exact room, and the
// parser skips it. The parser's buffers of a text double as it is read (the
// text as read and as decoded, each kept in a block that doubles), so that
// one text of 16 MiB, the most a screen's write carries, took them some 61
// MiB beside the body; decoded apart in pieces it takes its own bytes and
// those of a piece.
constexpr std::size_t LONG_TEXT_BYTES = 256 * 1024;
constexpr std::size_t LONG_TEXT_PIECE_BYTES = 64 * 1024;

struct LongText {
    // Among the body's texts, member names included, in their order.
    std::size_t ordinal = 0;
    // Between its quotes, as it stands in the body.
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
};

// The nesting of the text and its longest text as it stands, in one pass;
// stops once the nesting passes depthLimit or a text passes textLimit.
struct Shape {
    std::size_t deepest = 0;
    std::size_t longestText = 0;
    // Its texts of at least LONG_TEXT_BYTES, found by the quotes and escapes
    // as the parser finds them, not yet decoded.
    std::vector<LongText> longTexts;
    // Of an array at the top: its elements as the commas between them count
    // them (one for an empty array).
    std::size_t topElements = 0;
};

Shape shapeOf(std::string_view text, std::size_t depthLimit, std::size_t textLimit) {
    Shape shape;
    std::size_t depth = 0;
    std::size_t textStart = 0;
    std::size_t texts = 0;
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
                if (at - textStart >= LONG_TEXT_BYTES) shape.longTexts.push_back({texts, textStart, at, {}});
                ++texts;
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

// What a parsed value's tree takes of the heap, as glibc's allocator lays it
// out: a block takes what was asked for and a word of its own, in steps of
// 16 bytes, and at least 32.
constexpr std::size_t heapBlock(std::size_t bytes) {
    return std::max<std::size_t>(32, (bytes + sizeof(std::size_t) + 15) / 16 * 16);
}

using Json = nlohmann::json;
// An object's or an array's own block (its value points to it).
constexpr std::size_t OBJECT_BYTES = heapBlock(sizeof(Json::object_t));
constexpr std::size_t ARRAY_BYTES = heapBlock(sizeof(Json::array_t));
// A member of an object: its node in the object's tree (the links and the
// colour, four words, then its name and its value).
constexpr std::size_t MEMBER_BYTES = heapBlock(4 * sizeof(void*) + sizeof(std::pair<Json::string_t const, Json>));
// A text value's own block.
constexpr std::size_t STRING_BYTES = heapBlock(sizeof(Json::string_t));

// A text's characters, where a short one is kept inside its string.
std::size_t textBytes(std::size_t length) {
    static std::size_t const keptInside = Json::string_t().capacity();
    return length <= keptInside ? 0 : heapBlock(length + 1);
}

// The storage of an array of `size` values when one more is added: once
// full it doubles (1, 2, 4, ...) into a new block, and the old block goes
// only after the values were moved over, so that for that moment the heap
// holds both: half as much again as the array holds after.
struct ArrayGrowth {
    std::size_t taken = 0;
    std::size_t freed = 0;
};

ArrayGrowth arrayGrowth(std::size_t size) {
    bool const full = size == 0 || (size & (size - 1)) == 0;
    if (!full) return {};
    return {heapBlock(std::max<std::size_t>(1, 2 * size) * sizeof(Json)),
            size == 0 ? 0 : heapBlock(size * sizeof(Json))};
}

// What the heap holds beside a tree while the library takes it apart (its
// values' destructor): a list of its values yet to go, first the top's
// (room taken for all of them at once), then, the last of them first, each
// container's values added behind the ones waiting before it (the list
// grows by doubling, its old block beside the new for the moment). With the
// top holding `topValues` and the list at most `waiting` values long, the
// most it holds.
std::size_t droppingList(std::size_t topValues, std::size_t waiting) {
    if (waiting == 0 && topValues == 0) return 0;
    auto const first = std::max<std::size_t>(topValues, 1);
    if (waiting <= first) return heapBlock(first * sizeof(Json));
    auto const last = first << (std::bit_width((waiting - 1) / first) - 1);
    return heapBlock(last * sizeof(Json)) + heapBlock(2 * last * sizeof(Json));
}

[[noreturn]] void refuseNesting() {
    throw std::invalid_argument(fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH));
}

// Whether the parser's buffers of the longest text so far count against the
// bound beside the tree. They reach their most while that text is read,
// before any count could refuse it, so the bound never keeps them down: what
// bounds them is the text they were read from. A body's texts up to 256 KiB
// take them at most some 1.5 MiB (a longer one is decoded apart, below);
// left out for bodies. A project's files carry no long text, and their
// count keeps the buffers.
enum class ScannerBuffers { Counted, LeftOut };

// Builds a value from the parser's events as the library's own builder does
// (a repeated member name: the last one stands), except that a text or a
// member's name is moved into the tree, not copied: a body's long text,
// decoded before the parse, is then held once.
class TreeBuilder {
public:
    explicit TreeBuilder(Json& root) : root(root) {}

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(Json::number_integer_t value) { return place(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
    bool number_float(Json::number_float_t value, Json::string_t const& /*text*/) { return place(value); }
    bool string(Json::string_t& value) { return place(std::move(value)); }
    bool binary(Json::binary_t& value) { return place(std::move(value)); }
    bool start_object(std::size_t /*elements*/) { return open(Json::value_t::object); }
    bool start_array(std::size_t /*elements*/) { return open(Json::value_t::array); }
    bool key(Json::string_t& name) {
        member = &(*containers.back()->get_ptr<Json::object_t*>())[std::move(name)];
        return true;
    }
    bool end_object() {
        containers.pop_back();
        return true;
    }
    bool end_array() {
        containers.pop_back();
        return true;
    }

private:
    // Puts the value where the events so far lead: the whole, an array's
    // next element or the member just named.
    template <class Value>
    Json* put(Value&& value) {
        if (containers.empty()) {
            root = Json(std::forward<Value>(value));
            return &root;
        }
        if (auto* const array = containers.back()->get_ptr<Json::array_t*>()) {
            return &array->emplace_back(std::forward<Value>(value));
        }
        *member = Json(std::forward<Value>(value));
        return member;
    }
    template <class Value>
    bool place(Value&& value) {
        put(std::forward<Value>(value));
        return true;
    }
    bool open(Json::value_t kind) {
        containers.push_back(put(kind));
        return true;
    }

    Json& root;
    // The containers open around the event at hand, the innermost last. An
    // array only grows while it is the innermost, so these stay in place.
    std::vector<Json*> containers;
    Json* member = nullptr;
};

// The library's message for text it refuses quotes the token it stopped at
// whole: a text of a file or a body, up to their bounds (32 MiB), its bytes
// that are no UTF-8 as they stand; whoever logs the error would write all
// that into one line. A message longer than this, or with such bytes, is
// made again with its text cut and escaped as a log line shows outside
// text; a shorter one stays as the library wrote it.
constexpr std::size_t MAX_PARSE_ERROR_BYTES = 512;

template <class Error>
Error boundedError(Error const& error, std::size_t position) {
    std::string_view const text = error.what();
    if (text.size() <= MAX_PARSE_ERROR_BYTES && utf8::is_valid(text.begin(), text.end())) return error;
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
    auto const told = text.find(": ");
    auto const said = cutForLog(told == std::string_view::npos ? text : text.substr(told + 2));
    if constexpr (std::is_same_v<Error, nlohmann::json::parse_error>) {
        return Error::create(error.id, position, said, nullptr);
    } else {
        return Error::create(error.id, said, nullptr);
    }
}

// The library's own parse, for texts too short to need the count, its
// refusal bounded as above.
nlohmann::json parseShort(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (nlohmann::json::parse_error const& error) {
        throw boundedError(error, error.byte);
    } catch (nlohmann::json::out_of_range const& error) {
        throw boundedError(error, 0);
    }
}

// Whether the escape at `escape` ("\uD83D") is the first of a pair that
// spells one character: it is decoded with the second, never apart.
bool isHighSurrogate(std::string_view escape) {
    return escape.size() >= 6 && escape[1] == 'u' && (escape[2] == 'd' || escape[2] == 'D') &&
           std::string_view("89abAB").find(escape[3]) != std::string_view::npos;
}

// Decodes the text between a literal's quotes with the library, a piece at a
// time. A piece ends where the text may be cut: not inside an escape, not
// between the two escapes of a pair, not inside a character of UTF-8; a text
// the library refuses is refused as the parse would refuse it.
std::string decodeLongText(std::string_view raw) {
    std::string decoded;
    decoded.reserve(raw.size());
    std::string piece;
    std::size_t start = 0;
    auto const decodePiece = [&](std::size_t end) {
        piece.assign(1, '"');
        piece.append(raw.substr(start, end - start));
        piece.push_back('"');
        decoded += parseShort(piece).get_ref<std::string const&>();
        start = end;
    };
    bool pairOpen = false;
    for (std::size_t at = 0; at < raw.size();) {
        if (at - start >= LONG_TEXT_PIECE_BYTES && !pairOpen && (static_cast<unsigned char>(raw[at]) & 0xC0) != 0x80) {
            decodePiece(at);
        }
        if (raw[at] != '\\') {
            pairOpen = false;
            ++at;
            continue;
        }
        auto const escape = raw.substr(at, 6);
        pairOpen = isHighSurrogate(escape);
        at = std::min(raw.size(), at + (escape.size() > 1 && escape[1] == 'u' ? 6 : 2));
    }
    decodePiece(raw.size());
    return decoded;
}

// The body's characters as the parser reads them: each long text between
// its quotes skipped.
class SkippingLongTexts {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = char const*;
    using reference = char const&;

    SkippingLongTexts(char const* at, char const* body, std::vector<LongText> const* skipped)
        : at(at), body(body), skipped(skipped) {}

    reference operator*() const { return *at; }
    SkippingLongTexts& operator++() {
        ++at;
        if (next < skipped->size() && at == body + (*skipped)[next].begin) at = body + (*skipped)[next++].end;
        return *this;
    }
    SkippingLongTexts operator++(int) {
        auto const before = *this;
        ++*this;
        return before;
    }
    bool operator==(SkippingLongTexts const& other) const { return at == other.at; }
    bool operator!=(SkippingLongTexts const& other) const { return at != other.at; }

private:
    char const* at;
    char const* body;
    std::vector<LongText> const* skipped;
    std::size_t next = 0;
};

// The parser's events, built into a value by TreeBuilder, the nesting
// counted as each container opens: one past MAX_JSON_DEPTH is refused with
// std::invalid_argument before it is built. Not the library's parse with a
// callback: after every object it ends, that one walks the whole container
// around it for a value to drop, so an array of n small objects cost it
// n * n / 2 steps (a 4 MiB file of them, a minute of its thread).
//
// With `element` given and an array at the top, each element of that array
// is built alone and handed over at its end, and the array is never built.
//
// The tree is counted as it is built, each value, member and text as the
// heap will hold it, at the most the heap holds for it (while each value
// is added: an array's storage as it doubles, the parser's buffers beside
// the tree where they count; once the tree goes: the list the library takes
// it apart with),
// and the value is refused with JsonTreeTooLarge before that count passes
// maxTreeBytes (each element handed over alone: its own count,
// maxElementBytes): what was built goes again with the exception.
//
// With `build` false nothing is built: the count and the refusals are the
// same, for a writer that checks its reader will take what it wrote.
class NestingCheckedBuilder {
public:
    using json = nlohmann::json;

    NestingCheckedBuilder(json& result, std::function<void(json&&)> const* element, std::size_t maxTreeBytes,
                          std::size_t maxElementBytes, ScannerBuffers scanner, bool build = true)
        : whole(result),
          element(element),
          maxTreeBytes(maxTreeBytes),
          maxElementBytes(maxElementBytes),
          countScanner(scanner == ScannerBuffers::Counted),
          build(build) {}

    // Whether the elements of an array at the top were handed over.
    bool handedElements() const { return list; }

    // The body's long texts, decoded before the parse, to take in their
    // turn: counted from now, as the heap holds them.
    void takeLongTexts(std::vector<LongText>& decoded) {
        longTexts = &decoded;
        for (auto const& text : decoded) treeBytes += textBytes(text.text.capacity());
        if (treeBytes > maxTreeBytes) refuseTree();
    }

    // The parser's events (nlohmann::json_sax).

    bool null() {
        return scalar(0, [](Builder& to) { return to.null(); });
    }
    bool boolean(bool value) {
        return scalar(0, [value](Builder& to) { return to.boolean(value); });
    }
    bool number_integer(json::number_integer_t value) {
        return scalar(0, [value](Builder& to) { return to.number_integer(value); });
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return scalar(0, [value](Builder& to) { return to.number_unsigned(value); });
    }
    bool number_float(json::number_float_t value, json::string_t const& text) {
        scanned(text);
        return scalar(0, [value, &text](Builder& to) { return to.number_float(value, text); });
    }
    bool string(json::string_t& value) {
        if (substitute(value)) return scalar(STRING_BYTES, [&value](Builder& to) { return to.string(value); });
        scanned(value);
        return scalar(STRING_BYTES + textBytes(value.size()), [&value](Builder& to) {
            json::string_t copy(value);
            return to.string(copy);
        });
    }
    bool binary(json::binary_t& value) {
        return scalar(heapBlock(sizeof(json::binary_t)) + heapBlock(value.size()),
                      [&value](Builder& to) { return to.binary(value); });
    }
    bool start_object(std::size_t elements) {
        take(OBJECT_BYTES);
        return open(false, [elements](Builder& to) { return to.start_object(elements); });
    }
    bool start_array(std::size_t elements) {
        if (element != nullptr && depth == 0) {
            list = true;
            ++depth;
            return true;
        }
        take(ARRAY_BYTES);
        return open(true, [elements](Builder& to) { return to.start_array(elements); });
    }
    bool key(json::string_t& name) {
        ++values[depth];
        if (substitute(name)) {
            take(MEMBER_BYTES);
            return !build || target().key(name);
        }
        scanned(name);
        take(MEMBER_BYTES + textBytes(name.size()));
        if (!build) return true;
        json::string_t copy(name);
        return target().key(copy);
    }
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
    bool parse_error(std::size_t position, std::string const& /*token*/, Error const& error) {
        throw boundedError(error, position);
    }

private:
    using Builder = TreeBuilder;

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

    // The parser's own buffers of the token at hand: the text as it is
    // read and as it is decoded (`token`, the builder's value copied from
    // it). Emptied for each token, they keep the room of the longest one so
    // far till the parse ends, beside the tree.
    void scanned(json::string_t const& token) {
        if (countScanner) scannerBytes = std::max(scannerBytes, 2 * textBytes(token.capacity()));
    }

    // A long text of a body, decoded before the parse and skipped by it
    // (the parser reads it as ""), takes the place of the token in its
    // turn; it was counted before the parse began. True when it did.
    bool substitute(json::string_t& token) {
        auto const ordinal = texts++;
        if (longTexts == nullptr || nextLong == longTexts->size() || (*longTexts)[nextLong].ordinal != ordinal) {
            return false;
        }
        token = std::move((*longTexts)[nextLong++].text);
        return true;
    }

    // The depth of the value whose tree is counted: the whole, or inside a
    // list each element.
    std::size_t top() const { return list ? 2 : 1; }

    // Counts `bytes` more of the tree, and the place of the value at hand
    // in its container, and refuses the value once the heap would hold more
    // than the bound at the most it holds for the tree: while the value is
    // added (an array's old block still beside its grown one, the parser's
    // buffers) or once the tree goes again (the library's list of the values
    // yet to go beside it). Inside a list each element is counted from its
    // start: the ones before it are gone.
    void take(std::size_t bytes) {
        if (list && depth == 1) {
            treeBytes = 0;
            longestWaiting = 0;
        }
        ArrayGrowth growth;
        if (depth > 0 && inArray[depth]) growth = arrayGrowth(values[depth]++);
        // Taken apart the last value first, a container's values wait
        // behind those before it in each container around it (an object's
        // members go in the order of their names, counted here in the order
        // they came: the one estimate in this count).
        if (depth > top()) longestWaiting = std::max(longestWaiting, waitingBefore[depth] + values[depth]);
        treeBytes += bytes + growth.taken;
        auto const adding = treeBytes + scannerBytes;
        treeBytes -= growth.freed;
        auto const dropping = treeBytes + droppingList(depth >= top() ? values[top()] : 0, longestWaiting);
        if (std::max(adding, dropping) > (list ? maxElementBytes : maxTreeBytes)) refuseTree();
    }

    [[noreturn]] void refuseTree() const {
        if (list) {
            throw JsonTreeTooLarge(fmt::format(
                "an element of the JSON list would take more than {} bytes of memory once read", maxElementBytes));
        }
        throw JsonTreeTooLarge(
            fmt::format("the JSON value would take more than {} bytes of memory once read", maxTreeBytes));
    }

    // A value that opens no container, taking `bytes` of the heap beside
    // its place.
    template <class Event>
    bool scalar(std::size_t bytes, Event const& event) {
        take(bytes);
        begin();
        if (build) event(target());
        end();
        return true;
    }

    template <class Event>
    bool open(bool array, Event const& event) {
        begin();
        if (++depth > MAX_JSON_DEPTH) refuseNesting();
        inArray[depth] = array;
        values[depth] = 0;
        waitingBefore[depth] = depth > top() ? waitingBefore[depth - 1] + values[depth - 1] - 1 : 0;
        return !build || event(target());
    }

    template <class Event>
    bool close(Event const& event) {
        if (build) event(target());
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
    // Of each container open (index 1 the outermost): whether it is an
    // array, its values (or members) so far, and how many values wait
    // before it while the tree is taken apart (those before it in each
    // container around it, inside the value counted).
    std::bitset<MAX_JSON_DEPTH + 1> inArray;
    std::array<std::size_t, MAX_JSON_DEPTH + 1> values{};
    std::array<std::size_t, MAX_JSON_DEPTH + 1> waitingBefore{};
    // The longest the list of values yet to go grows while the tree is
    // taken apart.
    std::size_t longestWaiting = 0;
    std::size_t const maxTreeBytes;
    std::size_t const maxElementBytes;
    bool const countScanner;
    bool const build;
    std::size_t treeBytes = 0;
    std::size_t scannerBytes = 0;
    std::vector<LongText>* longTexts = nullptr;
    // The texts read so far, member names included, and the next long one.
    std::size_t texts = 0;
    std::size_t nextLong = 0;
};

// No tree takes more of the heap than this many times its text as
// NestingCheckedBuilder counts it: the costliest values, empty objects in
// an array ("{},"), take up to 38 times theirs, as the array's storage
// doubles or as the tree goes. A text this many times shorter than a bound
// cannot pass it, and is parsed as it always was, without the count.
constexpr std::size_t MOST_TREE_PER_TEXT_BYTE = 64;

bool cannotPass(std::string_view text, std::size_t maxTreeBytes) {
    return text.size() <= maxTreeBytes / MOST_TREE_PER_TEXT_BYTE;
}

// Parses `input` (text or a stream) with NestingCheckedBuilder: the value,
// or a discarded one when its elements were handed over.
template <class Input>
nlohmann::json parseNestingChecked(Input&& input, std::size_t maxTreeBytes, ScannerBuffers scanner,
                                   std::function<void(nlohmann::json&&)> const* element = nullptr,
                                   std::size_t maxElementBytes = std::numeric_limits<std::size_t>::max()) {
    nlohmann::json result;
    NestingCheckedBuilder builder(result, element, maxTreeBytes, maxElementBytes, scanner);
    nlohmann::json::sax_parse(std::forward<Input>(input), &builder);
    if (builder.handedElements()) return nlohmann::json(nlohmann::json::value_t::discarded);
    return result;
}

// A body parsed with NestingCheckedBuilder, its long texts (as its shape
// found them) decoded apart when it has any.
nlohmann::json parseBodyChecked(std::string_view text, Shape& shape) {
    if (shape.longTexts.empty()) return parseNestingChecked(text, MAX_JSON_BODY_TREE_BYTES, ScannerBuffers::LeftOut);
    auto& texts = shape.longTexts;
    for (auto& found : texts) found.text = decodeLongText(text.substr(found.begin, found.end - found.begin));
    nlohmann::json result;
    NestingCheckedBuilder builder(result, nullptr, MAX_JSON_BODY_TREE_BYTES, std::numeric_limits<std::size_t>::max(),
                                  ScannerBuffers::LeftOut);
    builder.takeLongTexts(texts);
    auto const* const body = text.data();
    nlohmann::json::sax_parse(SkippingLongTexts(body, body, &texts),
                              SkippingLongTexts(body + text.size(), body, &texts), &builder);
    return result;
}

}  // namespace

std::size_t jsonWrittenBytes(std::string_view text) {
    std::size_t bytes = text.size();
    for (char const c : text) {
        switch (c) {
            case '"':
            case '\\':
            case '\b':
            case '\f':
            case '\n':
            case '\r':
            case '\t': bytes += 1; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) bytes += LONGEST_ESCAPE - 1;
                break;
        }
    }
    return bytes;
}

std::size_t jsonNestingDepth(std::string_view text, std::size_t limit) {
    return shapeOf(text, limit, std::numeric_limits<std::size_t>::max()).deepest;
}

nlohmann::json parseJsonBody(std::string_view text) {
    auto shape = shapeOf(text, MAX_JSON_DEPTH, std::numeric_limits<std::size_t>::max());
    if (shape.deepest > MAX_JSON_DEPTH) {
        refuseNesting();
    }
    if (cannotPass(text, MAX_JSON_BODY_TREE_BYTES)) return parseShort(text);
    return parseBodyChecked(text, shape);
}

nlohmann::json parseJsonBodyElements(std::string_view text, std::function<void(nlohmann::json&&)> const& element,
                                     std::function<void(std::size_t)> const& count, std::size_t maxElementTreeBytes) {
    auto const shape = shapeOf(text, MAX_JSON_DEPTH, std::numeric_limits<std::size_t>::max());
    if (shape.deepest > MAX_JSON_DEPTH) {
        refuseNesting();
    }
    if (count && shape.topElements > 0) count(shape.topElements);
    return parseNestingChecked(text, MAX_JSON_BODY_TREE_BYTES, ScannerBuffers::LeftOut, &element, maxElementTreeBytes);
}

nlohmann::json parseJsonBody(std::string_view text, std::size_t maxTextBytes) {
    std::size_t const textLimit = maxTextBytes > std::numeric_limits<std::size_t>::max() / LONGEST_ESCAPE
                                      ? std::numeric_limits<std::size_t>::max()
                                      : maxTextBytes * LONGEST_ESCAPE;
    auto shape = shapeOf(text, MAX_JSON_DEPTH, textLimit);
    if (shape.deepest > MAX_JSON_DEPTH) {
        refuseNesting();
    }
    if (shape.longestText > textLimit) {
        throw std::length_error(fmt::format("a JSON text longer than {} bytes", maxTextBytes));
    }
    if (cannotPass(text, MAX_JSON_BODY_TREE_BYTES)) return parseShort(text);
    return parseBodyChecked(text, shape);
}

nlohmann::json parseJsonBodyOrDiscarded(std::string_view text) {
    if (cannotPass(text, MAX_JSON_BODY_TREE_BYTES)) {
        if (jsonNestingDepth(text) > MAX_JSON_DEPTH) return nlohmann::json(nlohmann::json::value_t::discarded);
        return nlohmann::json::parse(text, nullptr, false);
    }
    try {
        return parseJsonBody(text);
    } catch (nlohmann::json::exception const&) {
    } catch (std::invalid_argument const&) {
    } catch (JsonTreeTooLarge const&) {
    }
    return nlohmann::json(nlohmann::json::value_t::discarded);
}

nlohmann::json parseJsonStream(std::istream& in, std::size_t maxTreeBytes) {
    return parseNestingChecked(in, maxTreeBytes, ScannerBuffers::Counted);
}

nlohmann::json parseJsonStreamElements(std::istream& in, std::function<void(nlohmann::json&&)> const& element,
                                       std::size_t maxTreeBytes) {
    return parseNestingChecked(in, maxTreeBytes, ScannerBuffers::Counted, &element, maxTreeBytes);
}

namespace {

template <class Input>
void countAsParsed(Input&& input, JsonRead read, std::size_t maxTreeBytes) {
    nlohmann::json unused;
    std::function<void(nlohmann::json &&)> const dropped = [](nlohmann::json&&) {};
    NestingCheckedBuilder counter(unused, read == JsonRead::ElementByElement ? &dropped : nullptr, maxTreeBytes,
                                  maxTreeBytes, ScannerBuffers::Counted, false);
    nlohmann::json::sax_parse(std::forward<Input>(input), &counter);
}

}  // namespace

void requireJsonTreeWithin(std::istream& in, JsonRead read, std::size_t maxTreeBytes) {
    countAsParsed(in, read, maxTreeBytes);
}

void requireJsonTreeWithin(std::string_view text, JsonRead read, std::size_t maxTreeBytes) {
    if (!cannotPass(text, maxTreeBytes)) return countAsParsed(text, read, maxTreeBytes);
    if (jsonNestingDepth(text) > MAX_JSON_DEPTH) refuseNesting();
}

}  // namespace OstrelIot
