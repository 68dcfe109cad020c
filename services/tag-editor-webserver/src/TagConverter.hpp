#pragma once

#include "JsonText.hpp"

#include "ostrel/core/Tag.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <vector>

namespace OstrelIot {

// A run of one tag's elements in the list of every tag, which cuts a large
// tag into several: the first opens the tag's object (with its id and
// name), `follows` when elements of the tag came before it, the last
// closes the object. The pieces of a tag one after the other make the text
// of the whole tag; a tag closed without any element has "values": null.
struct TagPiece {
    std::string id;
    std::string name;
    std::vector<TagFieldValue> values;
    bool opens = true;
    bool follows = false;
    bool closes = true;
};

// The tag editor's JSON forms of a tag's current values and of a change:
// per element "state" (by name; unnamed states such as out of range read as
// "OK") and "value", plus "index" in a change. Timestamps and the session
// are not written. A tag or change without elements has "values": null.
class TagConverter {
public:
    static nlohmann::json toJson(Tag const& tag);
    // "id" is a required text and "name" an optional text (JSON library
    // errors otherwise); each element of an array "values" gives one value,
    // its state read by name (OK for anything else), stamped now. Texts are
    // moved out of `json`: a body's long text is held once.
    static Tag fromJson(nlohmann::json json);
    // Appends the compact text of toJson(tag) without building the JSON
    // value (or counts its bytes): the list of every tag is as large as the
    // project. Throws as the JSON writer does for a text that is not UTF-8.
    static void appendJson(TagEditorWebserver::JsonText& out, Tag const& tag);
    // The same for one piece of a tag (TagPiece), as the list writes it.
    static void appendJsonPiece(TagEditorWebserver::JsonText& out, TagPiece const& piece);
};

class TagUpdateConverter {
public:
    static nlohmann::json toJson(TagUpdate const& update);
    // Appends the compact text of toJson(update) without building the JSON
    // value: the live feed writes every changed element of every batch.
    // Throws as the JSON writer does for a text that is not UTF-8.
    static void appendJson(std::string& out, TagUpdate const& update);
    // The same with the given elements in place of the update's own: a
    // large tag's values cut into several messages, each naming the tag.
    static void appendJson(std::string& out, TagUpdate const& update, std::span<TagFieldValue const> values);
};

}  // namespace OstrelIot
