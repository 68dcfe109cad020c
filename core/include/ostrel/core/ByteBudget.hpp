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
//
// A share alone does not keep room for the next client: a few addresses
// (and addresses are cheap: an IPv6 /64, a NAT, several interfaces) fill
// the limit share by share. So a budget with shares keeps a reserve, a
// part of the limit that only a client holding little may take from: one
// that would hold more than `newcomer` bytes after a take stops where the
// reserve begins, one that holds less takes up to the limit. A newcomer
// thus finds `newcomer` bytes of room (an ordinary screen, page or body)
// until reserve / newcomer small clients hold their room at once; what is
// held is never taken back, since a working screen or an answer being
// written relies on it, and the limit still bounds the whole.
class ByteBudget {
public:
    static constexpr std::size_t WHOLE = std::numeric_limits<std::size_t>::max();
    // The reserve is this part of the limit (never more than what a share
    // leaves, so that one client alone still gets its whole share), and a
    // newcomer's room this part of the reserve: eight clients holding
    // little fit in it at once, past the clients that hold shares. A
    // newcomer's room is at least one unit: a budget of a few units (512
    // connections, a few sessions) would otherwise keep a reserve that
    // nobody may take from.
    static constexpr std::size_t RESERVE_PART = 4;
    static constexpr std::size_t NEWCOMERS = 8;

    // `within`, when given, is the enclosing budget (a copy shares its
    // count, so it may go before this one).
    explicit ByteBudget(std::size_t limit, std::size_t share = WHOLE, ByteBudget const* within = nullptr)
        : limit(limit),
          share(std::min(share, limit)),
          reserve(std::min(limit / RESERVE_PART, limit - this->share)),
          newcomer(reserve == 0 ? 0 : std::max<std::size_t>(reserve / NEWCOMERS, 1)) {
        if (within) state->within = std::make_shared<ByteBudget>(*within);
    }

    // A ticket for the bytes, or none when they would pass the limit.
    std::shared_ptr<void const> take(std::size_t bytes);
    // The same for bytes the client holds: none too when they would pass
    // the client's share.
    std::shared_ptr<void const> take(std::string const& client, std::size_t bytes);

    // One item that several clients hold at once (a message queued for
    // many screens) is in memory once: the limit counts it once, and each
    // client that holds it counts it in its share. The two halves of the
    // same take: `takeOnce` counts the bytes in the limit only, bounded as
    // the client's take would be (the reserve stops it when it holds more
    // than a newcomer's room, its share when the bytes would pass it);
    // `takeShare` counts them in the client's share only, for bytes the
    // limit counts under another ticket. None when they do not fit.
    std::shared_ptr<void const> takeOnce(std::string const& client, std::size_t bytes);
    std::shared_ptr<void const> takeShare(std::string const& client, std::size_t bytes);

    // Without tickets, for a holder that counts what it gives back itself
    // (a connection whose answer is written in parts): false, and nothing
    // held, when the bytes would pass the limit or the client's share.
    bool hold(std::string const& client, std::size_t bytes) { return state->hold(client, bytes, *this, true); }
    // Gives back bytes held for the client; never more than it holds.
    void release(std::string const& client, std::size_t bytes) { state->release(client, bytes); }

    // Whether a take of the bytes for the client would be granted now, for
    // a holder that reads what it will keep only when there is room for it;
    // or once other clients have given back `freed` bytes, for a holder
    // that would end another's item to make room and must not end it for
    // nothing.
    bool fits(std::string const& client, std::size_t bytes, std::size_t freed = 0) const {
        return state->hold(client, bytes, *this, false, freed) &&
               (!state->within || state->within->fits(client, bytes, freed));
    }

    std::size_t held() const { return state->total.load(); }
    std::size_t heldBy(std::string const& client) const;
    std::size_t const limit;
    std::size_t const share;
    // The part of the limit kept for clients that hold at most `newcomer`
    // bytes (none for a budget without shares).
    std::size_t const reserve;
    std::size_t const newcomer;

private:
    // What a take counts: the limit and the client's share, or one of them.
    enum class Counts { Both, LimitOnly, ShareOnly };
    struct State {
        // Takes the bytes when `take` is set, else only says whether it
        // would, with `freed` bytes of other clients given back first.
        bool hold(std::string const& client, std::size_t bytes, ByteBudget const& bounds, bool take,
                  std::size_t freed = 0, Counts counts = Counts::Both);
        void release(std::string const& client, std::size_t bytes, Counts counts = Counts::Both);
        // The same without a client: the limit alone.
        bool holdTotal(std::size_t bytes, std::size_t limit);
        void releaseTotal(std::size_t bytes);
        std::atomic<std::size_t> total = 0;
        // The enclosing budget, if any; taken after this one's own checks.
        std::shared_ptr<ByteBudget> within;
        // What each client holds; a client that holds nothing is forgotten.
        std::mutex mutex;
        std::unordered_map<std::string, std::size_t> clients;
    };
    // Shared with the tickets, which may outlive the budget (in a loop's
    // queue), and with copies of the budget.
    std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace OstrelIot
