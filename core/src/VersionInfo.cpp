/*
 * Holds the version as one constant text, fixed at build time.
 */
#include "ostrel/core/VersionInfo.hpp"

namespace OstrelIot::VersionInfo {

char const* const VERSION = "6.4.5.0";

}  // namespace OstrelIot::VersionInfo
