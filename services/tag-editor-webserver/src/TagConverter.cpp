/*
 * Writes tags and changes as JSON in two ways that have to give the same text: toJson builds a
 * JSON value, while the append functions write the text straight into the output. A change to a
 * key, to the key order or to the null for an empty list therefore has to be made in both. The
 * append side goes from tag to fields to value, and leaves to the JSON library the texts and
 * numbers whose form is not obvious. Reading a tag has one way only, through the JSON value.
 */
#include "TagConverter.hpp"

#include "ostrel/core/TagValueConverter.hpp"

#include <charconv>
#include <span>
#include <chrono>
#include <unordered_map>
#include <utility>

namespace OstrelIot {

namespace {

// The names of TagEnums.hpp, with the out-of-range states 2 and 3 (and any
// other number without a name) written as "OK".
nlohmann::json stateToJson(TagState state) { return nlohmann::json(state); }

nlohmann::json fieldToJson(TagFieldValue const& field, bool withIndex) {
    nlohmann::json json{{"state", stateToJson(field.state)}, {"value", TagValueConverter::toJson(field.value)}};
    if (withIndex) json["index"] = field.index;
    return json;
}

nlohmann::json fieldsToJson(std::vector<TagFieldValue> const& fields, bool withIndex) {
    nlohmann::json values;  // null for no element
    for (auto const& field : fields) values.push_back(fieldToJson(field, withIndex));
    return values;
}

// The quoted JSON text of every named state, built once from the names'
// table; anything else is written as "OK".
std::string const& quotedStateName(TagState state) {
    // Filled on the first call and only read afterwards, so later calls build no JSON value. The
    // numbers 2 and 3 are not in the table and end at `ok`.
    static std::unordered_map<std::int32_t, std::string> const names = [] {
        std::unordered_map<std::int32_t, std::string> table;
        for (std::int32_t number = -100; number <= 1; ++number)
            table.emplace(number, nlohmann::json(static_cast<TagState>(number)).dump());
        return table;
    }();
    static std::string const ok = nlohmann::json(TagState::OK).dump();
    auto const found = names.find(static_cast<std::int32_t>(state));
    return found == names.end() ? ok : found->second;
}

// A text of plain ASCII is copied between quotes as it is; one byte that is a control character, a
// quote, a backslash or not ASCII sends the whole text through the library. So Pump 1 is copied,
// while a"b becomes "a\"b".
template <class Out>
void appendQuoted(Out& out, std::string const& text) {
    bool plain = true;
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (!plain) {
        out += nlohmann::json(text).dump();  // escapes, and refuses what is not UTF-8
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

template <class Out>
void appendValue(Out& out, TagValue const& value) {
    if (value.isNumber()) {
        // The library picks the digits: 5 is written as 5.0, and NaN or an infinity, which JSON
        // cannot express, as null.
        out += nlohmann::json(value.get<double>()).dump();
    } else if (value.isBool()) {
        out += value.get<bool>() ? "true" : "false";
    } else if (value.isText()) {
        out += TagValueConverter::toJson(value).dump();
    } else {
        out += "null";
    }
}

}  // namespace

nlohmann::json TagConverter::toJson(Tag const& tag) {
    return {{"id", tag.id}, {"name", tag.name}, {"values", fieldsToJson(tag.values, false)}};
}

Tag TagConverter::fromJson(nlohmann::json json) {
    Tag tag;
    tag.id = json.at("id").get<std::string>();
    if (auto const name = json.find("name"); name != json.end()) tag.name = name->get<std::string>();
    auto const values = json.find("values");
    // A null here gives a tag without values, so what toJson writes for an empty tag can be read
    // back.
    if (values == json.end() || !values->is_array()) return tag;
    // Taken once, so that all elements of one body carry the same time.
    auto const now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    tag.values.reserve(values->size());
    for (auto& element : *values) {
        TagFieldValue field;
        field.timestamp = now;
        field.state = TagState::OK;
        // An element that is not an object still adds a value, with state OK, so the elements
        // after it keep their positions: [7, {"value": 1}] gives two, the second holding 1.
        if (element.is_object()) {
            if (auto const value = element.find("value"); value != element.end())
                field.value = TagValueConverter::fromWrittenJson(std::move(*value));
            if (auto const state = element.find("state"); state != element.end()) field.state = state->get<TagState>();
        }
        tag.values.push_back(std::move(field));
    }
    return tag;
}

nlohmann::json TagUpdateConverter::toJson(TagUpdate const& update) {
    return {{"id", update.id}, {"name", update.name}, {"values", fieldsToJson(update.values, true)}};
}

namespace {

// Keys in the order the JSON library writes them: "id", "name", "values",
// and in an element "index", "state", "value".
template <class Out>
void appendField(Out& out, TagFieldValue const& field, bool withIndex) {
    if (withIndex) {
        // A 64-bit integer takes at most 20 characters, so to_chars has room and its error is not
        // checked. It writes no terminating zero; the length comes from `end`.
        char digits[24];
        out += "{\"index\":";
        auto const end = std::to_chars(digits, digits + sizeof digits, field.index).ptr;
        out += std::string_view(digits, static_cast<std::size_t>(end - digits));
        out += ",\"state\":";
    } else {
        out += "{\"state\":";
    }
    out += quotedStateName(field.state);
    out += ",\"value\":";
    appendValue(out, field.value);
    out += '}';
}

template <class Out>
void appendFields(Out& out, std::span<TagFieldValue const> fields, bool withIndex) {
    if (fields.empty()) {
        out += "null";
        return;
    }
    // The first element is preceded by the bracket and later ones by a comma, which gives [a,b]
    // for two.
    char separator = '[';
    for (auto const& field : fields) {
        out += separator;
        separator = ',';
        appendField(out, field, withIndex);
    }
    out += ']';
}

// When a text is refused, the exception leaves the part already appended in `out`.
template <class Out>
void appendTag(Out& out, std::string const& id, std::string const& name, std::span<TagFieldValue const> fields,
               bool withIndex) {
    out += "{\"id\":";
    appendQuoted(out, id);
    out += ",\"name\":";
    appendQuoted(out, name);
    out += ",\"values\":";
    appendFields(out, fields, withIndex);
    out += '}';
}

}  // namespace

void TagConverter::appendJson(TagEditorWebserver::JsonText& out, Tag const& tag) {
    appendTag(out, tag.id, tag.name, tag.values, false);
}

// Three elements cut into two and one: the first piece, opening only, writes the head and [a,b and
// the second, following and closing, writes ,c]} after it.
void TagConverter::appendJsonPiece(TagEditorWebserver::JsonText& out, TagPiece const& piece) {
    if (piece.opens) {
        out += "{\"id\":";
        appendQuoted(out, piece.id);
        out += ",\"name\":";
        appendQuoted(out, piece.name);
        out += ",\"values\":";
    }
    // True once the array's bracket has been written, by an earlier piece or by this one. It picks
    // comma or bracket for each element, and at the close "]}" or, with no bracket to match,
    // "null}".
    bool any = piece.follows;
    for (auto const& field : piece.values) {
        out += std::exchange(any, true) ? ',' : '[';
        appendField(out, field, false);
    }
    if (piece.closes) out += any ? "]}" : "null}";
}

void TagUpdateConverter::appendJson(std::string& out, TagUpdate const& update) {
    appendTag(out, update.id, update.name, update.values, true);
}

// The update's own values are ignored here; each element's index still tells the receiver its
// place in the tag.
void TagUpdateConverter::appendJson(std::string& out, TagUpdate const& update, std::span<TagFieldValue const> values) {
    appendTag(out, update.id, update.name, values, true);
}

}  // namespace OstrelIot
