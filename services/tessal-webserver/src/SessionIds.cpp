/*
 * Draws a session's id and browser key from one 64-bit random number, and counts unknown ids
 * against the address that named them.
 */
#include "SessionIds.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace OstrelIot::TessalWebserver {

SessionIds::Taken SessionIds::take() {
    for (;;) {
        std::uint64_t random = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1) {
            throw std::runtime_error("No random session id: the system's random source failed");
        }
        std::uint32_t const id = static_cast<std::uint32_t>(random & 0x7FFFFFFFu);
        // A live id is drawn again. The insert both tests and reserves the id, which stays taken
        // until release.
        if (id == 0 || !live.insert(id).second) continue;
        // The key keeps bits 32 to 52 of the draw in place and leaves bit 31 zero, so idOfKey
        // gives the id back.
        std::uint64_t const above = (random >> 32) & 0x1FFFFFu;
        return {id, (above << 32) | id};
    }
}

void SessionIds::release(std::uint32_t id) { live.erase(id); }

void SessionIds::unknownIdFrom(std::string const& address, std::string_view id) {
    if (auto const shutOut = guesses.failed(address, id); shutOut.count() > 0) {
        if (auto const note = guesses.admitLine("too many unknown session ids")) {
            spdlog::warn("tessal-webserver: Too many unknown session ids from {}; its requests wait {} s{}", address,
                         LoginThrottle::retryAfterSeconds(shutOut), *note);
        }
    }
}

}  // namespace OstrelIot::TessalWebserver
