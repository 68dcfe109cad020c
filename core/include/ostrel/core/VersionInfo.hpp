#pragma once

namespace OstrelIot::VersionInfo {

// The runtime's version, written in the start and stop lines of the process.
extern char const* const VERSION;

}  // namespace OstrelIot::VersionInfo
