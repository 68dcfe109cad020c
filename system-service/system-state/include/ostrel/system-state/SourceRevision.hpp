#pragma once

namespace OstrelIot::SystemService {

// The source revision the program was built from: 40 lower-case hexadecimal
// digits (zeros when the build had no revision to read).
extern char const* const SOURCE_REVISION;

}  // namespace OstrelIot::SystemService
