#pragma once

#include "ostrel/core/LoginThrottle.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace OstrelIot::TessalWebserver {

// The ids of the live operator sessions of both servers. A session id is the
// only credential of an operator, so it is drawn at random (31 bits, never 0,
// so that it stays a positive JSON number everywhere) and is never handed out
// twice while its session lives, on either server: the session-closed event
// and the system-state server's removeSession name a session by id alone.
// Used on the service's loop only.
class SessionIds {
public:
    // Throws when the system's random source fails.
    std::uint32_t take();
    void release(std::uint32_t id);
    bool isLive(std::uint32_t id) const { return live.contains(id); }

    // Guessing ids is slowed per address as guessing passwords is: past
    // UNKNOWN_IDS_BEFORE_SHUT_OUT unknown ids within a minute an address is
    // shut out, and while it waits no id it names is looked up at all, so a
    // guess is not even judged. An operator's screen names only ids it was
    // given, and names an ended one a few times at most.
    std::chrono::milliseconds waitBeforeLookUp(std::string const& address) { return guesses.waitBefore(address); }
    void unknownIdFrom(std::string const& address);

    static constexpr std::size_t UNKNOWN_IDS_BEFORE_SHUT_OUT = 100;

private:
    std::unordered_set<std::uint32_t> live;
    LoginThrottle guesses{LoginThrottleSettings{.shutOutAfter = UNKNOWN_IDS_BEFORE_SHUT_OUT + 1}};
};

}  // namespace OstrelIot::TessalWebserver
