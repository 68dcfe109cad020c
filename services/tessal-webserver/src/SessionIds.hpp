#pragma once

#include <cstdint>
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

private:
    std::unordered_set<std::uint32_t> live;
};

}  // namespace OstrelIot::TessalWebserver
