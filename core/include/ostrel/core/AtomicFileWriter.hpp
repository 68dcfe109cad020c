#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace OstrelIot {

// Replaces a file whole: the content goes to a new file in the same folder,
// is flushed to the disk and then renamed over the target, so that a reader,
// a crash or a power loss sees the old file or the new one, never a part.
// The new file keeps the mode of the file it replaces, or gets the given
// mode. Raises std::filesystem::filesystem_error when anything fails; the
// target is then unchanged. The parent folder must exist.
void writeFileAtomically(std::filesystem::path const& target, std::string_view content,
                         std::optional<mode_t> mode = std::nullopt);

}  // namespace OstrelIot
