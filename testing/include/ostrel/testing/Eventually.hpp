#pragma once

#include <chrono>
#include <thread>

namespace OstrelIot::Testing {

// Waits for a condition that another thread makes true, with a generous
// limit instead of a fixed sleep: a loaded machine only makes it slower.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace OstrelIot::Testing
