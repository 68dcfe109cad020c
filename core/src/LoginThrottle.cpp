#include "ostrel/core/LoginThrottle.hpp"

#include <algorithm>
#include <cstdint>

namespace OstrelIot {

namespace {

using std::chrono::milliseconds;

milliseconds roundedUp(LoginThrottle::Clock::duration duration) {
    auto const wait = std::chrono::ceil<milliseconds>(duration);
    return std::max(wait, milliseconds(1));
}

}  // namespace

LoginThrottle::LoginThrottle(Settings settings, std::function<Clock::time_point()> now)
    : settings(settings), now(std::move(now)) {}

bool LoginThrottle::forgotten(Failures const& entry, Clock::time_point at) const {
    return at >= std::max(entry.last, entry.blockedUntil) + settings.window;
}

milliseconds LoginThrottle::waitBefore(std::string const& address) {
    std::lock_guard lock(mutex);
    auto const found = byAddress.find(address);
    if (found == byAddress.end()) return milliseconds(0);
    auto const at = now();
    auto const& entry = *found->second;
    if (forgotten(entry, at)) {
        order.erase(found->second);
        byAddress.erase(found);
        return milliseconds(0);
    }
    return at < entry.blockedUntil ? roundedUp(entry.blockedUntil - at) : milliseconds(0);
}

milliseconds LoginThrottle::failed(std::string const& address) {
    std::lock_guard lock(mutex);
    auto const at = now();
    auto found = byAddress.find(address);
    if (found == byAddress.end()) {
        dropForgottenAndOverflow(at);
        order.push_back(Failures{.address = address});
        found = byAddress.emplace(address, std::prev(order.end())).first;
    } else {
        if (forgotten(*found->second, at)) *found->second = Failures{.address = address};
        order.splice(order.end(), order, found->second);
    }
    auto& entry = *found->second;
    entry.last = at;
    auto const shutOutAt = std::max<std::size_t>(settings.shutOutAfter, 1);
    if (++entry.count < shutOutAt) return milliseconds(0);

    // Doubling from the first delay; past 30 doublings any sane cap is reached.
    auto const doublings = std::min<std::size_t>(entry.count - shutOutAt, 30);
    auto const delay = std::min<milliseconds>(settings.firstDelay * (std::int64_t{1} << doublings), settings.maxDelay);
    entry.blockedUntil = at + delay;
    return delay;
}

void LoginThrottle::succeeded(std::string const& address) {
    std::lock_guard lock(mutex);
    auto const found = byAddress.find(address);
    if (found == byAddress.end()) return;
    order.erase(found->second);
    byAddress.erase(found);
}

std::size_t LoginThrottle::trackedAddresses() const {
    std::lock_guard lock(mutex);
    return order.size();
}

long long LoginThrottle::retryAfterSeconds(milliseconds wait) {
    return std::chrono::ceil<std::chrono::seconds>(wait).count();
}

// Only when a new address comes: the entries that need no memory any more
// go first, then, at the cap, those quiet for the longest.
void LoginThrottle::dropForgottenAndOverflow(Clock::time_point at) {
    auto drop = [this] {
        byAddress.erase(order.front().address);
        order.pop_front();
    };
    while (!order.empty() && forgotten(order.front(), at)) drop();
    auto const cap = std::max<std::size_t>(settings.maxAddresses, 1);
    while (order.size() >= cap) drop();
}

}  // namespace OstrelIot
