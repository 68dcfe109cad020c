#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace OstrelIot {

struct LoginThrottleSettings {
    // Failures within the window that shut the address out: the last of
    // them starts the first shut-out, so the attempt after it waits.
    std::size_t shutOutAfter = 5;
    // An address that made no failure for this long after its last shut-out
    // ended starts afresh.
    std::chrono::milliseconds window{std::chrono::minutes(1)};
    // The first shut-out; it doubles
    // with each further failure up to maxDelay.
    std::chrono::milliseconds firstDelay{std::chrono::seconds(1)};
    std::chrono::milliseconds maxDelay{std::chrono::minutes(1)};
    std::size_t maxAddresses = 4096;
    // While every kept address is shut out, the addresses that are not kept
    // share one check per this interval.
    std::chrono::milliseconds whenFullOneCheckPer{std::chrono::seconds(1)};
    // Failures of one name within the window, from any addresses together,
    // past which that name is checked only at a slow rate: one check per
    // firstDelay, the interval doubling with each further failure up to
    // nameMaxDelay. A guesser with many addresses is held by this, the
    // user himself only slowed, never locked out. 0: no budget per name.
    std::size_t nameShutOutAfter = 10;
    std::chrono::milliseconds nameMaxDelay{std::chrono::seconds(30)};
    std::size_t maxNames = 1024;
    // Whether a name an address has already failed with within its window
    // counts again. Off where a client that repeats one stale credential is
    // no guesser (a page retrying an ended session id): then only distinct
    // names count, told apart by a bitmap of their digests of
    // distinctNameBits bits per address (a collision lets a guesser one
    // name more).
    bool countRepeatedNames = true;
    std::size_t distinctNameBits = 2048;
};

// Slows down password guessing, per remote address: after a few failed
// checks within a window the address is shut out, each further failure for
// a time that doubles up to a cap. A success forgets only the failures of
// the name that succeeded, so that logging in to one's own account does not
// clear the guesses at another. One instance guards one set of passwords
// for every server that checks them, so that a guesser gains nothing by
// spreading over them.
//
// Each name also has a budget over all addresses together (the system
// password is one name): past `nameShutOutAfter` failures of a name within
// the window its checks are let through only at a slow global rate,
// whatever the address asks, until it succeeds or its window passes.
//
// An address counts as the host behind it: an IPv4 address on its own, an
// IPv6 address by its /64, which one host may hold whole.
//
// Memory stays bounded: at most `maxAddresses` addresses are kept, each with
// the failures of at most a few names. An address that is or has been shut
// out within its window is never dropped for room (or a guesser with enough
// addresses would push his own out and start afresh); of the others the one
// that failed longest ago leaves. When every kept address is shut out, the
// addresses that are not kept share one slow rate of checks. A legitimate
// user from an address that is not shut out is not slowed at all, unless his
// own name is being guessed. The names are kept as salted digests, at most
// `maxNames` of them; while every kept name is on its slow rate, the names
// that are not kept share one check per firstDelay.
// Safe to use from several threads.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    using Settings = LoginThrottleSettings;

    explicit LoginThrottle(Settings settings = {}, std::function<Clock::time_point()> now = &Clock::now);

    // How long the address must still wait before the name's password may be
    // checked for it again; zero when it may try now. A refused attempt is
    // not counted as a failure. Asked before every check: the answer zero
    // takes the name's next slot of its slow rate, and, while the table is
    // full, for an address it does not hold, the one shared check.
    std::chrono::milliseconds waitBefore(std::string const& address, std::string_view name = {});
    // Records a failed check of the name's password (a server with one
    // password names none); returns the shut-out it caused (zero while the
    // address has failed fewer times than `shutOutAfter`).
    std::chrono::milliseconds failed(std::string const& address, std::string_view name = {});
    // Forgets the failures of this name from this address, and ends the
    // name's slow rate; those of other names stay.
    void succeeded(std::string const& address, std::string_view name = {});

    std::size_t trackedAddresses() const;
    std::size_t trackedNames() const;

    // The wait in whole seconds, rounded up, as an HTTP "Retry-After" states it.
    static long long retryAfterSeconds(std::chrono::milliseconds wait);
    // The key an address is counted under: the IPv4 address (also when
    // written as an IPv4-mapped IPv6 address), the /64 of an IPv6 address,
    // anything else as it is.
    static std::string hostOf(std::string const& address);

    // Names whose failures an address keeps apart; the failures of further
    // names count for the address but no success clears them.
    static constexpr std::size_t NAMES_PER_ADDRESS = 8;

private:
    struct Failures {
        std::string host;
        std::size_t count = 0;
        Clock::time_point last{};
        Clock::time_point blockedUntil{};
        // Has been shut out within its window: never dropped for room.
        bool shutOut = false;
        // A keyed digest of each upper-cased name and its failures.
        std::vector<std::pair<std::uint64_t, std::size_t>> byName;
        // The digests of the names failed with, when repeats do not count.
        std::vector<std::uint64_t> seenNames;
    };
    // One name's failures from every address.
    struct NameBudget {
        std::size_t count = 0;
        Clock::time_point last{};
        // On the slow rate: the next check is let through at nextCheck, and
        // each check let through moves it on by delay.
        bool limited = false;
        std::chrono::milliseconds delay{};
        Clock::time_point nextCheck{};
    };
    using Order = std::list<Failures>;

    bool forgotten(Failures const& entry, Clock::time_point now) const;
    void drop(Order& list, Order::iterator entry);
    // Whether one more address can be kept; false when every kept one is
    // shut out.
    bool hasRoom(Clock::time_point now);
    bool makeRoom(Clock::time_point now);
    std::uint64_t nameKey(std::string_view name) const;
    bool repeated(Failures& entry, std::uint64_t key) const;
    bool forgotten(NameBudget const& budget, Clock::time_point now) const;
    std::unordered_map<std::uint64_t, NameBudget>::iterator keptName(std::uint64_t key, Clock::time_point now);
    std::chrono::milliseconds nameWait(std::uint64_t key, Clock::time_point now);
    std::chrono::milliseconds nameFailed(std::uint64_t key, Clock::time_point now);
    bool hasRoomForName(Clock::time_point now);

    Settings const settings;
    std::function<Clock::time_point()> const now;
    // Keys the name digests, so that nobody can pick a name whose digest
    // equals another's.
    std::string const nameSalt;
    mutable std::mutex mutex;
    // Each least recently failed first: addresses that were never shut out,
    // which may leave for room, and those that were, which may not.
    Order counting;
    Order shutOut;
    std::unordered_map<std::string, std::pair<Order*, Order::iterator>> byHost;
    Clock::time_point nextCheckWhenFull{};
    std::unordered_map<std::uint64_t, NameBudget> names;
    Clock::time_point nextNameCheckWhenFull{};
};

}  // namespace OstrelIot
