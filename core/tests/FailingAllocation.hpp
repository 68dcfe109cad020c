#pragma once

namespace OstrelIot::Testing {

// The next allocation (operator new) of the thread that sets it fails with
// std::bad_alloc, as when memory runs out: a test makes one particular step
// run out of memory without a hook in the code. Only in an executable that
// links FailingAllocation.cpp, which replaces the allocation functions.
extern thread_local bool failNextAllocation;

}  // namespace OstrelIot::Testing
