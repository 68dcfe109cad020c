#pragma once

#include <cstdint>
#include <functional>

namespace OstrelIot {

// Lets go of a large thing on a thread of its own ("ostrel-release"), in the
// order handed over. A list shared among the loops (the tag definitions of
// a project of a hundred thousand tags) is freed by whichever holder lets go
// last: on the operator server's or the tag cache's loop that is hundreds of
// thousands of frees, tens of milliseconds while every screen's push and
// every write wait. `release` runs there and must touch nothing but what it
// frees. The thread lives as long as the process: a release handed over
// during its end still finds it.
void releaseOffLoop(std::function<void()> release);

// How many releases the thread has run since the process began; for tests
// that wait for one.
std::uint64_t releasedOffLoop();

}  // namespace OstrelIot
