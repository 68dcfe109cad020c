#pragma once

#include <atomic>

namespace OstrelIot {

// Ends the network waits of a driver's connection from another thread:
// once interrupt() is called, every wait that takes it (a name lookup, a
// connect, a send, a receive, the wait for a response) returns at once, and
// every later one too. A connection waits up to its timeout for a peer that
// has stopped answering; whoever stops the connection's thread does not
// wait that out.
class WaitInterrupt {
public:
    WaitInterrupt();
    ~WaitInterrupt();
    WaitInterrupt(WaitInterrupt const&) = delete;
    WaitInterrupt& operator=(WaitInterrupt const&) = delete;

    // Safe from any thread, any number of times.
    void interrupt();
    // Readable once interrupted, for poll() beside a socket; -1 when the
    // process had no descriptor left for it (the waits then run their
    // course, as without an interrupt).
    int descriptor() const { return eventDescriptor; }
    // Whether interrupt() was called, without a system call: asked before
    // every request.
    bool given() const { return interrupted.load(std::memory_order_acquire); }

private:
    int eventDescriptor = -1;
    std::atomic<bool> interrupted{false};
};

}  // namespace OstrelIot
