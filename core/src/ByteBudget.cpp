/*
 * Counts held bytes against a total limit and per-client shares, and hands out room as tickets
 * that give it back when their last reference goes. The take methods reserve through State and
 * return null on refusal; the ticket's destructor makes the matching release. A budget may lie
 * within another: room is then taken in both or in neither, and given back to both. The total is
 * atomic because unnamed takes change it without the mutex, which guards the client table.
 */
#include "ostrel/core/ByteBudget.hpp"

#include <algorithm>
#include <utility>

namespace OstrelIot {

namespace {

// Whether the bytes fit beside what is held; a bound lowered below what is
// held takes nothing more.
bool fitsBeside(std::size_t held, std::size_t bytes, std::size_t bound) {
    // The min keeps the unsigned subtraction from wrapping: with 120 held and a bound of 100, the
    // room is 0, not a huge number.
    return bytes <= bound - std::min(held, bound);
}

// Shares ownership of the State, so the counters outlive the budget while tickets remain. It can't
// be copied, since a second destructor would give the same bytes back twice.
template <class State, class Counts>
struct Ticket {
    Ticket(std::shared_ptr<State> state, std::string client, std::size_t bytes, Counts counts)
        : state(std::move(state)), client(std::move(client)), bytes(bytes), counts(counts) {}
    ~Ticket() {
        if (client.empty()) {
            state->releaseTotal(bytes);
        } else {
            state->release(client, bytes, counts);
        }
    }
    Ticket(Ticket const&) = delete;
    Ticket& operator=(Ticket const&) = delete;
    std::shared_ptr<State> state;
    std::string client;
    std::size_t bytes;
    Counts counts;
};

}  // namespace

std::shared_ptr<void const> ByteBudget::take(std::size_t bytes) {
    if (!state->holdTotal(bytes, limit)) return nullptr;
    return std::make_shared<Ticket<State, Counts> const>(state, std::string(), bytes, Counts::Both);
}

// Adds first and checks afterwards, so that two threads can't both pass the check on the same
// room. A refusal, here or in the enclosing budget, takes the addition back.
bool ByteBudget::State::holdTotal(std::size_t bytes, std::size_t limit) {
    if (total.fetch_add(bytes) + bytes > limit) {
        total.fetch_sub(bytes);
        return false;
    }
    if (within && !within->state->holdTotal(bytes, within->limit)) {
        total.fetch_sub(bytes);
        return false;
    }
    return true;
}

void ByteBudget::State::releaseTotal(std::size_t bytes) {
    total.fetch_sub(bytes);
    if (within) within->state->releaseTotal(bytes);
}

std::shared_ptr<void const> ByteBudget::take(std::string const& client, std::size_t bytes) {
    if (client.empty()) return take(bytes);
    if (!state->hold(client, bytes, *this, true)) return nullptr;
    return std::make_shared<Ticket<State, Counts> const>(state, client, bytes, Counts::Both);
}

// Counts against the limit but doesn't add to the client's share, so heldBy doesn't show these
// bytes. The share and newcomer bounds are still checked against what the client holds already.
std::shared_ptr<void const> ByteBudget::takeOnce(std::string const& client, std::size_t bytes) {
    if (client.empty()) return take(bytes);
    if (!state->hold(client, bytes, *this, true, 0, Counts::LimitOnly)) return nullptr;
    return std::make_shared<Ticket<State, Counts> const>(state, client, bytes, Counts::LimitOnly);
}

std::shared_ptr<void const> ByteBudget::takeShare(std::string const& client, std::size_t bytes) {
    // Without a client there is no share to count; the dummy pointer is there because null would
    // mean a refusal.
    if (client.empty()) return std::make_shared<int const>(0);
    if (!state->hold(client, bytes, *this, true, 0, Counts::ShareOnly)) return nullptr;
    return std::make_shared<Ticket<State, Counts> const>(state, client, bytes, Counts::ShareOnly);
}

std::size_t ByteBudget::heldBy(std::string const& client) const {
    std::lock_guard const lock(state->mutex);
    auto const found = state->clients.find(client);
    return found == state->clients.end() ? 0 : found->second;
}

// The client's share first: a refusal there leaves the total untouched. The
// total is bounded by the limit, or by the limit less the reserve for a
// client that would hold more than a newcomer's room.
bool ByteBudget::State::hold(std::string const& client, std::size_t bytes, ByteBudget const& bounds, bool take,
                             std::size_t freed, Counts counts) {
    std::lock_guard const lock(mutex);
    auto const found = clients.find(client);
    auto const before = found == clients.end() ? 0 : found->second;
    if (!fitsBeside(before, bytes, bounds.share)) return false;
    // With limit 100, reserve 20 and newcomer 10, a client holding 8 that asks for 4 would reach
    // 12, so its bound is 80; asking for 2 keeps it at 100.
    auto const bound = before + bytes > bounds.newcomer ? bounds.limit - bounds.reserve : bounds.limit;
    // A mere question: it changes nothing, and counts the total as if the freed bytes had been
    // given back already.
    if (!take) {
        auto const held = total.load();
        return fitsBeside(held - std::min(freed, held), bytes, bound);
    }
    if (bytes == 0) return true;
    bool const share = counts != Counts::LimitOnly;
    bool const limit = counts != Counts::ShareOnly;
    // The client's entry is made before the total grows: making it may
    // raise, and room taken from the total then would never come back.
    auto const entry = !share ? clients.end() : found != clients.end() ? found : clients.emplace(client, 0).first;
    auto const forget = [&] {
        if (share && entry->second == 0) clients.erase(entry);
    };
    // The mutex doesn't keep the total still, as holdTotal runs without it. When the exchange
    // fails, held is reloaded and the bound is checked again.
    auto held = total.load();
    if (limit) {
        do {
            if (!fitsBeside(held, bytes, bound)) {
                forget();
                return false;
            }
        } while (!total.compare_exchange_weak(held, held + bytes));
    }
    // The enclosing budget's lock is taken under this one's, never the
    // other way round.
    if (within && !within->state->hold(client, bytes, *within, true, 0, counts)) {
        if (limit) {
            held = total.load();
            while (!total.compare_exchange_weak(held, held - std::min(bytes, held))) {
            }
        }
        forget();
        return false;
    }
    if (share) entry->second += bytes;
    return true;
}

void ByteBudget::State::release(std::string const& client, std::size_t bytes, Counts counts) {
    if (bytes == 0) return;
    std::lock_guard const lock(mutex);
    auto given = bytes;
    if (counts != Counts::LimitOnly) {
        auto const found = clients.find(client);
        if (found == clients.end()) return;
        // What was really taken off the client is what comes off the total and the enclosing
        // budget, so the counts stay in step.
        given = std::min(bytes, found->second);
        found->second -= given;
        if (found->second == 0) clients.erase(found);
    }
    if (counts != Counts::ShareOnly) {
        auto held = total.load();
        while (!total.compare_exchange_weak(held, held - std::min(given, held))) {
        }
    }
    if (within) within->state->release(client, given, counts);
}

}  // namespace OstrelIot
