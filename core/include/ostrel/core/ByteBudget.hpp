#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace OstrelIot {

// What a holder that outside callers grow may hold, in bytes: the jobs
// queued for a service's loop (a client or a script in a loop queues faster
// than the loop runs), or what many sessions keep together. Each item keeps
// a ticket for its bytes, given back when the item is gone (a job run or
// dropped by a stopped loop, a session closed), so that no path that drops
// an item can forget to count it. Safe from any thread.
//
// A budget that clients share may give each client a share: what one
// client (named by its remote address) holds together stays within it,
// so that one client, however many sessions or connections it opens,
// cannot take the room every other client needs. The share is a part of
// the limit (at most all of it); items taken without a client count in the
// limit only.
class ByteBudget {
public:
    static constexpr std::size_t WHOLE = std::numeric_limits<std::size_t>::max();

    explicit ByteBudget(std::size_t limit, std::size_t share = WHOLE) : limit(limit), share(std::min(share, limit)) {}

    // A ticket for the bytes, or none when they would pass the limit.
    std::shared_ptr<void const> take(std::size_t bytes);
    // The same for bytes the client holds: none too when they would pass
    // the client's share.
    std::shared_ptr<void const> take(std::string const& client, std::size_t bytes);

    // Without tickets, for a holder that counts what it gives back itself
    // (a connection whose answer is written in parts): false, and nothing
    // held, when the bytes would pass the limit or the client's share.
    bool hold(std::string const& client, std::size_t bytes) { return state->hold(client, bytes, limit, share); }
    // Gives back bytes held for the client; never more than it holds.
    void release(std::string const& client, std::size_t bytes) { state->release(client, bytes); }

    std::size_t held() const { return state->total.load(); }
    std::size_t heldBy(std::string const& client) const;
    std::size_t const limit;
    std::size_t const share;

private:
    struct State {
        bool hold(std::string const& client, std::size_t bytes, std::size_t limit, std::size_t share);
        void release(std::string const& client, std::size_t bytes);
        std::atomic<std::size_t> total = 0;
        // What each client holds; a client that holds nothing is forgotten.
        std::mutex mutex;
        std::unordered_map<std::string, std::size_t> clients;
    };
    // Shared with the tickets, which may outlive the budget (in a loop's
    // queue), and with copies of the budget.
    std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace OstrelIot
