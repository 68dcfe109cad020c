#pragma once

#include "ostrel/core/LogText.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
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
    // An address group that passed a name's password is known for that
    // name this long: the name's slow rate and the shared rate of a full
    // table do not hold it back (its own failures still do), so that the
    // owner gets in while others guess his name.
    std::chrono::milliseconds knownFor{std::chrono::hours(24 * 30)};
    std::size_t maxKnown = 4096;
    // Places in line for the shared rates, over all names: each address
    // group holds one place at most, and a missed turn is kept this long.
    std::size_t maxPlaces = 4096;
    std::chrono::milliseconds turnKept{std::chrono::seconds(3)};
    // A device token: each passed check hands one out for its name, valid
    // for `knownFor`, which the client shows again with its next checks
    // (the browser keeps it as a cookie). A check that shows a valid token
    // of the name it checks is known as the address would be, wherever it
    // comes from: an address is easy to share and to lose, a token is
    // neither. Guessers behind many addresses that wait as told never fail
    // and so tie with the owner in line; the token tells him apart. The
    // token's own failures count: past `tokenFailures` of them it earns
    // nothing more until a check with it passes.
    std::size_t tokenFailures = 3;
    // What the failures counted per token may hold; at the bound the entry
    // failed longest ago leaves.
    std::size_t tokenFailureBytes = 64 * 1024;
    // The key that signs the device tokens (LoginThrottle::tokenKeyKeptIn);
    // empty: a new one, in memory only, so no token outlives the throttle.
    std::string tokenKey{};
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
// A shared rate (a name's slow rate, the one of a full table) is given out
// in turn, not first come: each address group that asks gets a place in
// line, those with the fewest failures at the name first, so that a group
// that keeps guessing does not take the turns of one that asks for the
// first time; a group that asks again before its time gives its place up.
// Among those that failed as often the turns go round the networks (an
// IPv4 /16, then its /24s; an IPv6 /32, then its /48s), the one whose last
// turn is longest ago first: a guesser with many addresses in a few
// networks holds as many turns as those networks, not as his addresses, and
// a newcomer from another network is let in within a few turns. An address
// group that passed the name's password within `knownFor` is not held by
// the shared rates at all.
//
// A passed check hands out a device token for its name; a check that shows
// it again is not held by the shared rates either, from whatever address,
// while the token's own failures stay few (`tokenFailures`).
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

    // A password check about to be made: zero when it may run now, and it
    // is then counted as failed at once, so that checks whose answers come
    // later (on another thread) are each judged against the limit when they
    // are admitted, not in a burst once they are answered. Only
    // succeeded() takes that failure back. Otherwise how long the address
    // must still wait; nothing is counted. Every password check of every
    // server goes through here.
    // `deviceToken`: the token the client showed (empty: none); one that is
    // not valid for the name (another name's, expired, forged, too often
    // failed) counts as none.
    std::chrono::milliseconds admit(std::string const& address, std::string_view name = {},
                                    std::string_view deviceToken = {});
    // The check admitted for the name from the address passed: takes its
    // failure back, forgets the failures of this name from this address
    // (those of other names stay) and of the token shown, and knows the
    // address for the name. Answers a new device token for the name.
    std::string succeeded(std::string const& address, std::string_view name = {}, std::string_view deviceToken = {});
    // The admitted check was not made (its request could not be read, the
    // password was not looked at): its failure is taken back, nothing else.
    void notChecked(std::string const& address, std::string_view name = {}, std::string_view deviceToken = {});
    // How long the address is shut out now (zero when it is not): for a
    // line after an admitted check failed.
    std::chrono::milliseconds shutOutFor(std::string const& address) const;

    // For a check whose answer is known before the next request is read (a
    // session id looked up on the loop), which is no password: asks without
    // counting, and counts a failure on its own. The answer zero takes the
    // shared rates' turn as admit does.
    std::chrono::milliseconds waitBefore(std::string const& address, std::string_view name = {});
    // Records a failed check; returns the shut-out it caused (zero while the
    // address has failed fewer times than `shutOutAfter`).
    std::chrono::milliseconds failed(std::string const& address, std::string_view name = {});

    std::size_t trackedAddresses() const;
    std::size_t trackedNames() const;
    // Tokens whose failures are counted, and what one such entry is
    // reckoned to hold (its node in the table, the table's slot for it).
    std::size_t trackedTokens() const;
    static std::size_t const TOKEN_ENTRY_BYTES;
    // How long a token handed out now is valid: a cookie's "Max-Age".
    std::chrono::seconds deviceTokenLifetime() const;

    // The key kept in the file, for `tokenKey`: the tokens handed out then
    // outlive a restart, as the owner's browser keeps them. A file that is
    // missing or holds no key is replaced by a new key (mode 0600, written
    // whole or not at all), said in one line; should that fail too, the new
    // key is used in memory only. Reads and writes the disk: not for a loop.
    static std::string tokenKeyKeptIn(std::filesystem::path const& file, std::string_view logName);

    // The wait in whole seconds, rounded up, as an HTTP "Retry-After" states it.
    static long long retryAfterSeconds(std::chrono::milliseconds wait);

    // Whether a line about a check through this throttle (a failed login,
    // an address shut out) is written, by its cause, a text of the code:
    // clients set such lines off at will, from as many addresses as they
    // hold, so they keep to the log's budget for warnings clients can set
    // off. Empty: leave the line out; otherwise the text to end it with.
    std::optional<std::string> admitLine(std::string_view cause) const { return lines.admit(cause); }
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
    // One shared rate, given out in turn: the groups waiting for it, each
    // with the failures it made at the name (fewest first, then the first
    // to ask), and the time it was told to come back.
    // The networks of a group (addressNetworksOf), as keyed digests, widest
    // first.
    using Networks = std::array<std::uint64_t, 2>;
    struct Place {
        std::string host;
        std::size_t failures = 0;
        Networks networks{};
        // The turn each of its networks was last given (0: none kept).
        Networks served{};
        std::uint64_t asked = 0;
        Clock::time_point due{};
    };
    struct Turns {
        Clock::time_point nextFree{};
        std::vector<Place> line;
        // The turns given, and the last one each network got: only of the
        // networks in line and of the last group served, so no more than
        // the places are.
        std::uint64_t given = 0;
        std::unordered_map<std::uint64_t, std::uint64_t> served;
    };
    // One name's failures from every address.
    struct NameBudget {
        std::size_t count = 0;
        Clock::time_point last{};
        // On the slow rate: one check per delay, in turn.
        bool limited = false;
        std::chrono::milliseconds delay{};
        Turns turns;
    };
    using Order = std::list<Failures>;

    bool forgotten(Failures const& entry, Clock::time_point now) const;
    void drop(Order& list, Order::iterator entry);
    // Whether one more address can be kept; false when every kept one is
    // shut out.
    bool hasRoom(Clock::time_point now);
    bool makeRoom(Clock::time_point now);
    std::uint64_t nameKey(std::string_view name) const;
    std::uint64_t knownKey(std::uint64_t name, std::string const& host) const;
    bool repeated(Failures& entry, std::uint64_t key) const;
    bool forgotten(NameBudget const& budget, Clock::time_point now) const;
    std::unordered_map<std::uint64_t, NameBudget>::iterator keptName(std::uint64_t key, Clock::time_point now);
    // The wait of waitBefore and admit.
    std::chrono::milliseconds wait(std::string const& host, std::uint64_t key, Clock::time_point now,
                                   bool showsToken = false);
    std::chrono::milliseconds countFailure(std::string host, std::uint64_t key, Clock::time_point now);
    std::chrono::milliseconds nameWait(std::uint64_t key, std::string const& host, Clock::time_point now);
    std::chrono::milliseconds nameFailed(std::uint64_t key, Clock::time_point now);
    bool hasRoomForName(Clock::time_point now);
    // The failures the group made at the name, as far as they are kept.
    std::size_t failuresAt(std::string const& host, std::uint64_t key) const;
    // Zero when it is the group's turn now (which it then takes);
    // otherwise the wait until its place comes.
    std::chrono::milliseconds takeTurn(Turns& turns, std::string const& host, std::size_t failures,
                                       std::chrono::milliseconds interval, Clock::time_point now);
    void dropPlaces(Turns& turns);
    // The order of a line: fewest failures at the name, then the networks
    // whose last turn is longest ago, widest first, then the first to ask.
    static bool inTurn(Place const& a, Place const& b);
    Networks networksOf(std::string const& host) const;
    // The turn goes to the group with those networks: they go behind the
    // networks that waited longer.
    void gave(Turns& turns, Networks const& networks);
    std::string newDeviceToken(std::string_view name, Clock::time_point at);
    // The token's id when it is valid for the name now, whatever its
    // failures.
    std::optional<std::uint64_t> validToken(std::string_view token, std::string_view name, Clock::time_point at) const;
    std::string tokenSignature(std::string_view signedPart, std::string_view name) const;
    // The id of a valid token of the name that may still fail.
    std::optional<std::uint64_t> earningToken(std::string_view token, std::string_view name,
                                              Clock::time_point at) const;
    void countTokenFailure(std::uint64_t id, Clock::time_point at);

    Settings const settings;
    std::function<Clock::time_point()> const now;
    // Keys the name digests, so that nobody can pick a name whose digest
    // equals another's.
    std::string const nameSalt;
    mutable std::mutex mutex;
    mutable LogRepeatLimiter lines;
    // Each least recently failed first: addresses that were never shut out,
    // which may leave for room, and those that were, which may not.
    Order counting;
    Order shutOut;
    std::unordered_map<std::string, std::pair<Order*, Order::iterator>> byHost;
    Turns whenFull;
    std::unordered_map<std::uint64_t, NameBudget> names;
    Turns namesWhenFull;
    // The time each (name, address group) last passed the name's password.
    std::unordered_map<std::uint64_t, Clock::time_point> known;
    std::size_t places = 0;
    std::uint64_t asks = 0;
    // Signs the device tokens: the settings' key, or one made at start.
    std::string const tokenKey;
    // A token's expiry is written on the system clock, so that it means the
    // same after a restart: the time of this clock it was made at, and the
    // system's then.
    Clock::time_point const madeAt;
    std::chrono::system_clock::time_point const madeAtOnSystemClock;
    std::int64_t systemMs(Clock::time_point at) const;
    std::uint64_t tokenSerial;
    struct TokenFailures {
        std::size_t count = 0;
        Clock::time_point last{};
        Clock::time_point expires{};
    };
    std::unordered_map<std::uint64_t, TokenFailures> tokenFailures;
};

}  // namespace OstrelIot
