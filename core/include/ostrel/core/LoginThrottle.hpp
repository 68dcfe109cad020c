#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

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
};

// Slows down password guessing, per remote address: after a few failed
// checks within a window the address is shut out, each further failure for
// a time that doubles up to a cap, and a success forgets the address. One
// instance guards one password for every server that checks it, so that a
// guesser gains nothing by spreading over them. Memory stays bounded: at most
// `maxAddresses` addresses are kept, the longest quiet one leaving first.
// Safe to use from several threads.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    using Settings = LoginThrottleSettings;

    explicit LoginThrottle(Settings settings = {}, std::function<Clock::time_point()> now = &Clock::now);

    // How long the address must still wait before its password may be
    // checked again; zero when it may try now. A refused attempt is not
    // counted as a failure.
    std::chrono::milliseconds waitBefore(std::string const& address);
    // Records a failed check; returns the shut-out it caused (zero while
    // the address has failed fewer times than `shutOutAfter`).
    std::chrono::milliseconds failed(std::string const& address);
    void succeeded(std::string const& address);

    std::size_t trackedAddresses() const;

    // The wait in whole seconds, rounded up, as an HTTP "Retry-After" states it.
    static long long retryAfterSeconds(std::chrono::milliseconds wait);

private:
    struct Failures {
        std::string address;
        std::size_t count = 0;
        Clock::time_point last{};
        Clock::time_point blockedUntil{};
    };
    using Order = std::list<Failures>;

    bool forgotten(Failures const& entry, Clock::time_point now) const;
    void dropForgottenAndOverflow(Clock::time_point now);

    Settings const settings;
    std::function<Clock::time_point()> const now;
    mutable std::mutex mutex;
    // Least recently failed first, so that the oldest entries leave first.
    Order order;
    std::unordered_map<std::string, Order::iterator> byAddress;
};

}  // namespace OstrelIot
