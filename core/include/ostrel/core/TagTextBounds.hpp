#pragma once

#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagValue.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace OstrelIot {

// What the texts of a text tag may hold: its written values within the
// tag's "maxLength" characters (code points of the UTF-8 text, as the
// drivers that send a tag's text to a device count its length), its
// default within the same and, over all its
// elements, within a MiB. Every element starts as a copy of the default, in
// the tag cache and in every service that mirrors the values, and every
// session reading a local tag gets a fresh entry of it: a project file of a
// few KiB could otherwise make the process hold gigabytes at its start.
// DefinitionBounds::fault applies the bounds of the default.
struct TagTextBounds {
    // Bytes of a tag's default text over all its elements.
    static constexpr std::uint64_t MAX_DEFAULT_BYTES = 1024 * 1024;
    // Bytes of the default texts of all tags together, counted the same way.
    static constexpr std::uint64_t MAX_ALL_DEFAULT_BYTES = 8 * 1024 * 1024;

    // The bytes the default text takes over all elements (0 for a number
    // or a Boolean).
    static std::uint64_t defaultBytes(TagDefinition const& definition);
    // Empty when a value written into the tag fits it, else the reason: a
    // text longer than the tag's "maxLength" characters (a length of 0 sets
    // no limit, as stored projects have it for tags without a length).
    static std::string fault(TagDefinition const& definition, TagValue const& value);
    // Empty when the default keeps to the bounds above, else the reason.
    static std::string defaultFault(TagDefinition const& definition);
    // The characters of a UTF-8 text; a text that is not UTF-8 counts its
    // bytes, one character each.
    static std::uint64_t characters(std::string_view text);
    // Cuts the text to its first `limit` characters, counted as
    // characters() counts them, so that fault() finds nothing in what is
    // left; true when it was cut.
    static bool cutToCharacters(std::string& text, std::uint64_t limit);
};

}  // namespace OstrelIot
