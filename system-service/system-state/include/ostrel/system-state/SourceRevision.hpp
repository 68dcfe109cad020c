#pragma once

namespace OstrelIot::SystemService {

// The source revision the program was built from: 40 lower-case hexadecimal
// digits (zeros when the build had no revision to read).
extern char const* const SOURCE_REVISION;
// The build stamp of that revision: its commit time in UTC as
// "YYYYMMDD.HHMM" ("00000000.0000" without a revision).
extern char const* const SOURCE_BUILD;

}  // namespace OstrelIot::SystemService
