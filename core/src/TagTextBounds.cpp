/*
 * Measures tag texts against a definition's "maxLength" in UTF-8 characters and default texts also
 * against a total in bytes. The faults come back as text, empty when there is none.
 */
#include "ostrel/core/TagTextBounds.hpp"

#include "ostrel/core/DefinitionBounds.hpp"

#include <fmt/format.h>
#include <utf8.h>

namespace OstrelIot {

// Each element counts with its own copy of the text: 10 bytes in 1000 elements are 10000.
std::uint64_t TagTextBounds::defaultBytes(TagDefinition const& definition) {
    if (!definition.defaultValue.isText()) return 0;
    return std::get<std::string>(definition.defaultValue.value).size() * DefinitionBounds::elementCount(definition);
}

std::uint64_t TagTextBounds::characters(std::string_view text) {
    try {
        return static_cast<std::uint64_t>(utf8::distance(text.begin(), text.end()));
    } catch (utf8::exception const&) {
        // Invalid UTF-8 has no character count; its bytes count instead.
        return text.size();
    }
}

bool TagTextBounds::cutToCharacters(std::string& text, std::uint64_t limit) {
    // No text has more characters than bytes.
    if (text.size() <= limit) return false;
    // The unchecked steps below need valid UTF-8, so an invalid text is cut by bytes.
    if (!utf8::is_valid(text.begin(), text.end())) {
        text.resize(static_cast<std::size_t>(limit));
        return true;
    }
    auto end = text.begin();
    for (std::uint64_t taken = 0; end != text.end() && taken < limit; ++taken) utf8::unchecked::next(end);
    // More bytes than the limit but not more characters: "äöü" has 6 bytes and stays whole at a
    // limit of 4. At a limit of 2 it is cut after byte 4, between characters.
    if (end == text.end()) return false;
    text.erase(end, text.end());
    return true;
}

std::string TagTextBounds::fault(TagDefinition const& definition, TagValue const& value) {
    // A maxLength of 0 sets no limit.
    if (!value.isText() || !definition.stringValue || definition.stringValue->maxLength == 0) return {};
    auto const& text = std::get<std::string>(value.value);
    auto const limit = definition.stringValue->maxLength;
    // No text has more characters than bytes: most need no count.
    if (text.size() <= limit) return {};
    auto const count = characters(text);
    if (count <= limit) return {};
    return fmt::format("a text of {} characters is longer than the tag's {} characters (\"maxLength\")", count, limit);
}

std::string TagTextBounds::defaultFault(TagDefinition const& definition) {
    if (auto reason = fault(definition, definition.defaultValue); !reason.empty()) {
        return "its default value: " + reason;
    }
    if (auto const bytes = defaultBytes(definition); bytes > MAX_DEFAULT_BYTES) {
        return fmt::format("its default text takes {} bytes in its {} element(s), more than {}", bytes,
                           DefinitionBounds::elementCount(definition), MAX_DEFAULT_BYTES);
    }
    return {};
}

}  // namespace OstrelIot
