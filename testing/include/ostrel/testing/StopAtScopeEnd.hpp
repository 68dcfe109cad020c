#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <utility>

namespace OstrelIot::Testing {

// For a test that runs something on a thread of its own until it is told to
// stop (the host's start returns only after a stop): stops it when the scope
// ends, however it ends. A failed ASSERT returns early, and the future of
// std::async would then wait in its destructor until ctest's timeout ended
// the test ten minutes later. The stop is asked again until the run has
// ended, since a stop asked before the run began is not heard.
class StopAtScopeEnd {
public:
    StopAtScopeEnd(std::future<void>& running, std::function<void()> stop) : running(running), stop(std::move(stop)) {}
    ~StopAtScopeEnd() {
        while (running.valid() && running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            stop();
        }
    }
    StopAtScopeEnd(StopAtScopeEnd const&) = delete;
    StopAtScopeEnd& operator=(StopAtScopeEnd const&) = delete;

private:
    std::future<void>& running;
    std::function<void()> stop;
};

}  // namespace OstrelIot::Testing
