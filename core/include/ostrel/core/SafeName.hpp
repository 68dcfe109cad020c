#pragma once

#include <string_view>

namespace OstrelIot {

// The one check for a name from outside (a request, an upload, a list file)
// that becomes a single folder or file name below a folder of ours: it must
// not be empty, "." or "..", nor hold a path separator or a zero byte, so it
// can never name that folder itself or anything outside it.
bool isSafePathComponent(std::string_view name);

// The projects folder's own list of projects, beside the project folders.
inline constexpr std::string_view PROJECT_LIST_FILE_NAME = "projects.json";

// A name that can be a project's: a safe path component that names no file
// the projects folder holds for itself. Those are the project list and the
// hidden entries ("." first): the list's temporary copies while it is
// written, and the folder in which an upload is put together. A project
// named like one of them would replace it (the list swapped for a folder
// leaves the device without its projects after the next start). It must
// also be UTF-8: the name is kept in the project list and answered in JSON,
// which holds nothing else, so a project installed under another name could
// be neither switched to nor deleted.
bool isProjectName(std::string_view name);

}  // namespace OstrelIot
