#include "TagUpdateMessage.hpp"

#include <utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace OstrelIot::TessalWebserver {

namespace {

// The characters of a JSON string, without its quotes.
void appendEscapedBody(std::string& out, std::string_view text) {
    for (char const c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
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
        firstField.push_back(fields);
        fields += static_cast<std::uint32_t>(update.values.size());
    }
    spans.assign(fields, {0, 0});
    text.clear();
}

std::string_view TagValueFragments::get(std::size_t update, std::size_t field) {
    auto& span = spans[firstField[update] + field];
    if (span.second == 0) {
        auto const& tagUpdate = (*batch)[update];
        auto const& value = tagUpdate.values[field];
        span.first = static_cast<std::uint32_t>(text.size());
        TagUpdateMessage::appendValue(text, tagUpdate.id, value.index, value.state, value.value);
        span.second = static_cast<std::uint32_t>(text.size());
    }
    return std::string_view(text).substr(span.first, span.second - span.first);
}

}  // namespace OstrelIot::TessalWebserver
