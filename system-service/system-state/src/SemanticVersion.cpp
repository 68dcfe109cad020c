/*
 * Parses versions such as 1.2.3 or 1.2.3-rc.4 by consuming the text from the front: the helpers
 * remove what they recognise, and anything left over at the end makes the whole parse fail.
 */
#include "ostrel/system-state/SemanticVersion.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace OstrelIot::SystemService {

namespace {

// Reads a number of 0 to 255 at the front of the text and removes it.
std::optional<std::uint8_t> takeNumber(std::string_view& text) {
    unsigned value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Tested before the cast, which would wrap 256 to 0. On failure the text stays as it was.
    if (error != std::errc() || end == text.data() || value > 255) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return static_cast<std::uint8_t>(value);
}

// Removes the prefix only on a match, so the tags can be tried in turn on the same text.
bool takePrefix(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    SemanticVersion version;
    auto const major = takeNumber(text);
    if (!major || !takePrefix(text, ".")) return std::nullopt;
    auto const minor = takeNumber(text);
    if (!minor || !takePrefix(text, ".")) return std::nullopt;
    auto const patch = takeNumber(text);
    if (!patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (text.empty()) return version;

    static constexpr std::array<std::pair<std::string_view, PreRelease>, 3> tags{
        {{"-alpha", PreRelease::Alpha}, {"-beta", PreRelease::Beta}, {"-rc", PreRelease::Rc}}};
    bool tagged = false;
    for (auto const& [tag, kind] : tags) {
        if (takePrefix(text, tag)) {
            version.preRelease = kind;
            tagged = true;
            break;
        }
    }
    if (!tagged) return std::nullopt;
    // The number may be left out, but not after a dot: "1.2.3-rc" keeps the default number, while
    // "1.2.3-rc." is refused here and "1.2.3-rc1" by the check for leftover text.
    if (takePrefix(text, ".")) {
        auto const number = takeNumber(text);
        if (!number) return std::nullopt;
        version.preReleaseNumber = *number;
    }
    if (!text.empty()) return std::nullopt;
    return version;
}

}  // namespace OstrelIot::SystemService
