#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace OstrelIot::SystemService {

// The versions of projects and of the runtime: major.minor.patch, each a
// decimal number from 0 to 255, optionally followed by "-alpha", "-beta" or
// "-rc" and optionally "." and a number from 0 to 255 ("6.4.5-rc.2").
// Ordered by precedence: numbers first, then alpha < beta < rc < no tag,
// then the pre-release number.
struct SemanticVersion {
    enum class PreRelease : std::uint8_t { Alpha, Beta, Rc, None };

    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    PreRelease preRelease = PreRelease::None;
    std::uint8_t preReleaseNumber = 0;

    // Nothing for a text of another form, or with a number above 255.
    static std::optional<SemanticVersion> parse(std::string_view text);

    friend auto operator<=>(SemanticVersion const&, SemanticVersion const&) = default;
};

}  // namespace OstrelIot::SystemService
