#pragma once

#include <future>
#include <utility>

namespace OstrelIot::Testing {

// Holds work on another thread (a worker's job, a loop's turn) until the test
// opens it. It opens once, when the test says so or when it goes out of
// scope, so that a failed ASSERT never leaves that thread waiting for good
// (and the test hanging in a destructor that joins it). Declare it after
// what owns the held thread, so that it opens before that is destroyed.
class Gate {
public:
    Gate() : opened(promise.get_future().share()) {}
    ~Gate() { open(); }
    Gate(Gate const&) = delete;
    Gate& operator=(Gate const&) = delete;

    void open() {
        if (!std::exchange(isOpen, true)) promise.set_value();
    }
    // What the held work waits on; a copy may go to another thread.
    std::shared_future<void> waiter() const { return opened; }
    void wait() const { opened.wait(); }

private:
    std::promise<void> promise;
    std::shared_future<void> opened;
    bool isOpen = false;
};

}  // namespace OstrelIot::Testing
