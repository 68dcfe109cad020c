#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace OstrelIot {

// What a holder that outside callers grow may hold, in bytes: the jobs
// queued for a service's loop (a client or a script in a loop queues faster
// than the loop runs), or what many sessions keep together. Each item keeps
// a ticket for its bytes, given back when the item is gone (a job run or
// dropped by a stopped loop, a session closed), so that no path that drops
// an item can forget to count it. Safe from any thread.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit(limit) {}

    // A ticket for the bytes, or none when they would pass the limit.
    std::shared_ptr<void const> take(std::size_t bytes);

    std::size_t held() const { return counted->load(); }
    std::size_t const limit;

private:
    // Shared with the tickets, which may outlive the budget (in a loop's queue).
    std::shared_ptr<std::atomic<std::size_t>> counted = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace OstrelIot
