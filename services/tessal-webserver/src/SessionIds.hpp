#pragma once

#include "ostrel/core/LoginThrottle.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace OstrelIot::TessalWebserver {

// The ids of the live operator sessions of both servers. Each session has
// two: its id, by which the other services and the system-state server
// name it (31 random bits, never 0, never handed out twice while its
// session lives, on either server: the session-closed event and
// removeSession name a session by id alone), and its key, the number the
// browser names it by and the only credential of an operator: the id with
// 21 more random bits above it (bits 32 to 52), 52 random bits in all, a
// number below 2^53 that JSON readers in browsers hold exactly.
// Used on the service's loop only.
class SessionIds {
public:
    struct Taken {
        std::uint32_t id = 0;
        std::uint64_t key = 0;
    };
    // Throws when the system's random source fails.
    Taken take();
    // The id a key names (whether the key is the session's own is for the
    // caller to check).
    static std::uint32_t idOfKey(std::uint64_t key) { return static_cast<std::uint32_t>(key & 0x7FFFFFFFu); }
    void release(std::uint32_t id);
    bool isLive(std::uint32_t id) const { return live.contains(id); }

    // Guessing ids is slowed per address as guessing passwords is: past
    // UNKNOWN_IDS_BEFORE_SHUT_OUT unknown ids within a minute an address is
    // shut out, and while it waits no id it names is looked up at all, so a
    // guess is not even judged. An operator's screen names only ids it was
    // given, and retries an ended one: only distinct unknown ids count, so
    // that such a page does not shut out the other sessions of its address.
    std::chrono::milliseconds waitBeforeLookUp(std::string const& address) { return guesses.waitBefore(address); }
    void unknownIdFrom(std::string const& address, std::string_view id);

    static constexpr std::size_t UNKNOWN_IDS_BEFORE_SHUT_OUT = 100;

private:
    std::unordered_set<std::uint32_t> live;
    // No budget per id over all addresses: ids are not shared secrets.
    LoginThrottle guesses{LoginThrottleSettings{
        .shutOutAfter = UNKNOWN_IDS_BEFORE_SHUT_OUT + 1, .nameShutOutAfter = 0, .countRepeatedNames = false}};
};

}  // namespace OstrelIot::TessalWebserver
