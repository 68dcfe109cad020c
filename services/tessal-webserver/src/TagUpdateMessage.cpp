/*
 * Builds the JSON objects that carry tag values, and keeps them for one batch so that repeated
 * requests reuse the bytes. appendValue does the formatting with the small append helpers, which
 * add to the end of the caller's string. TagValueFragments maps an update and a field to one slot,
 * and calls appendValue the first time that slot is asked for. reset has to come before get, and
 * the batch it was given must stay alive and unchanged until the next reset, since only its
 * address is kept.
 */
#include "TagUpdateMessage.hpp"

#include <utf8.h>

#include <charconv>
#include <cmath>

namespace OstrelIot::TessalWebserver {

namespace {

// The characters of a JSON string, without its quotes. Runs on the
// operator loop for every pushed text: a text tag may hold 64 KiB of control
// characters, six bytes each once escaped, so plain runs are appended whole
// and the room is made once, not character by character.
void appendEscapedBody(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::size_t escapes = 0;
    // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
    // negative and count as control characters.
    for (char const c : text) escapes += static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
    // The text's size already counts one byte per escaped character, and the longest escape has
    // six, hence five more. "a", newline, "b" reserves 3 + 5 = 8 bytes and uses 4.
    out.reserve(out.size() + text.size() + 5 * escapes);
    std::size_t plain = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char const c = text[at];
        auto const code = static_cast<unsigned char>(c);
        if (code >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, at - plain));
        plain = at + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char const escaped[] = {'\\', 'u', '0', '0', HEX[code >> 4], HEX[code & 0xf]};
                out.append(escaped, sizeof escaped);
            }
        }
    }
    out.append(text.substr(plain));
}

void appendEscaped(std::string& out, std::string_view text) {
    out += '"';
    appendEscapedBody(out, text);
    out += '"';
}

void appendNumber(std::string& out, double number) {
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    char digits[32];
    auto const end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    std::string_view const written(digits, static_cast<std::size_t>(end - digits));
    out += written;
    // 12 is written by to_chars as "12" and becomes "12.0"; 12.5 and 1e+300 stay as they are.
    if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void appendUnsigned(std::string& out, std::uint64_t number) {
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

}  // namespace

void TagUpdateMessage::appendValue(std::string& out, std::string_view tagId, std::uint32_t index, TagState state,
                                   TagValue const& value) {
    out += R"({"Error":)";
    auto const stateNumber = static_cast<std::int32_t>(state);
    if (stateNumber < 0) {
        out += '-';
        // Widened before negating, because the lowest 32-bit value, -2147483648, has no positive
        // counterpart in 32 bits.
        appendUnsigned(out, static_cast<std::uint64_t>(-static_cast<std::int64_t>(stateNumber)));
    } else {
        appendUnsigned(out, static_cast<std::uint64_t>(stateNumber));
    }
    out += R"(,"UniqueId":)";
    // Element ids come from registrations, which admit only letters, digits,
    // "_" and "-"; escaped all the same, the id is outside input.
    out += '"';
    appendEscapedBody(out, tagId);
    out += '_';
    // Id "2_5" with index 0 gives "2_5_0".
    appendUnsigned(out, index);
    out += '"';
    out += R"(,"Value":)";
    if (value.isNumber()) {
        appendNumber(out, std::get<double>(value.value));
    } else if (value.isBool()) {
        out += std::get<bool>(value.value) ? "true" : "false";
    } else if (value.isText() && utf8::is_valid(value.get<std::string>().begin(), value.get<std::string>().end())) {
        appendEscaped(out, value.get<std::string>());
    } else {
        out += "null";
    }
    out += '}';
}

void TagValueFragments::reset(std::vector<TagUpdate> const& newBatch) {
    batch = &newBatch;
    firstField.clear();
    firstField.reserve(newBatch.size());
    std::uint32_t fields = 0;
    for (auto const& update : newBatch) {
        // The running sum before adding: updates with 2, 3 and 1 values start at 0, 2 and 5, with
        // 6 slots in all.
        firstField.push_back(fields);
        fields += static_cast<std::uint32_t>(update.values.size());
    }
    spans.assign(fields, {0, 0});
    text.clear();
}

std::string_view TagValueFragments::get(std::size_t update, std::size_t field) {
    auto& span = spans[firstField[update] + field];
    // An end of 0 marks a slot not yet written; a written object has at least its braces, so its
    // end is above 0.
    if (span.second == 0) {
        auto const& tagUpdate = (*batch)[update];
        auto const& value = tagUpdate.values[field];
        span.first = static_cast<std::uint32_t>(text.size());
        TagUpdateMessage::appendValue(text, tagUpdate.id, value.index, value.state, value.value);
        span.second = static_cast<std::uint32_t>(text.size());
    }
    // The slots hold offsets because text may move as it grows. For the same reason a returned
    // view holds only until a later get writes another object, or until reset.
    return std::string_view(text).substr(span.first, span.second - span.first);
}

}  // namespace OstrelIot::TessalWebserver
