#pragma once

#include <chrono>
#include <thread>

namespace OstrelIot::Testing {

// Waits for a condition that another thread makes true, with a generous
// limit instead of a fixed sleep: a loaded machine only makes it slower.
// The default is for conditions that hold within moments on an idle
// machine; a sanitizer build on two busy cores can take ten times as long,
// and a condition that holds only costs its own time. A check that a
// condition never comes gives its own short limit.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace OstrelIot::Testing
