// Built in a target of its own: the engine's include folder carries the
// engine's private copy of ICU's headers, which do not match the system's
// ICU library linked here.
#include "CaseMapping.hpp"

#include <unicode/uchar.h>
#include <utf8.h>

#include <algorithm>
#include <iterator>

namespace OstrelIot::Scripter::SystemCalls {

namespace {

std::optional<std::string> mapCase(std::string_view text, std::size_t maxBytes, UChar32 (*map)(UChar32)) {
    std::string mapped;
    mapped.reserve(std::min(text.size(), maxBytes));
    auto it = text.begin();
    auto const end = std::find(text.begin(), text.end(), '\0');
    while (it != end) {
        auto const start = it;
        std::uint32_t codePoint = 0;
        try {
            codePoint = utf8::next(it, end);
        } catch (utf8::exception const&) {
            it = start;
            break;
        }
        utf8::append(static_cast<std::uint32_t>(map(static_cast<UChar32>(codePoint))), std::back_inserter(mapped));
        if (mapped.size() > maxBytes) return std::nullopt;
    }
    if (mapped.size() + static_cast<std::size_t>(text.end() - it) > maxBytes) return std::nullopt;
    mapped.append(it, text.end());
    return mapped;
}

}  // namespace

std::optional<std::string> toUpperCase(std::string_view text, std::size_t maxBytes) {
    return mapCase(text, maxBytes, u_toupper);
}

std::optional<std::string> toLowerCase(std::string_view text, std::size_t maxBytes) {
    return mapCase(text, maxBytes, u_tolower);
}

}  // namespace OstrelIot::Scripter::SystemCalls
