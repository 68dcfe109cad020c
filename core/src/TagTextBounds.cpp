#include "ostrel/core/TagTextBounds.hpp"

#include "ostrel/core/DefinitionBounds.hpp"

#include <fmt/format.h>

namespace OstrelIot {

std::uint64_t TagTextBounds::defaultBytes(TagDefinition const& definition) {
    if (!definition.defaultValue.isText()) return 0;
    return std::get<std::string>(definition.defaultValue.value).size() * DefinitionBounds::elementCount(definition);
}

std::string TagTextBounds::fault(TagDefinition const& definition, TagValue const& value) {
    if (!value.isText() || !definition.stringValue || definition.stringValue->maxLength == 0) return {};
    auto const bytes = std::get<std::string>(value.value).size();
    if (bytes <= definition.stringValue->maxLength) return {};
    return fmt::format("a text of {} bytes is longer than the tag's {} bytes (\"maxLength\")", bytes,
                       definition.stringValue->maxLength);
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
