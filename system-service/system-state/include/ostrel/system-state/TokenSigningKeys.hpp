#pragma once

#include "ostrel/system-state/JsonWebToken.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace OstrelIot::SystemService {

// The keys that sign and check access and refresh tokens now, and the access
// tokens ended before their expiry. The keys derive from the process's random
// secrets and the number of password changes since the start: a change moves
// both to new keys, so every token issued before it, access or refresh, fails
// its signature check on either server instance instead of living on until
// its "exp". Tokens carry nothing for this, and a change within the second of
// a login still ends that login's tokens. One instance is shared by both
// server instances.
//
// A logout ends its login's access tokens by their "sub": each is refused
// until its "exp", after which its entry goes. The list is bounded in bytes;
// should a flood of logouts fill it with tokens that have not expired yet,
// the access key moves instead, which ends every access token at once (each
// client renews with its refresh token, whose key stays) and empties the
// list. Safe from any thread.
class TokenSigningKeys {
public:
    // What the list of ended access tokens may hold.
    static constexpr std::size_t ENDED_ACCESS_TOKEN_BYTES = 256 * 1024;

    explicit TokenSigningKeys(std::size_t endedAccessTokenBytes = ENDED_ACCESS_TOKEN_BYTES);

    std::string accessKey() const;
    std::string refreshKey() const;

    // An access token with the current key, not expired and not ended.
    bool acceptsAccessToken(std::string_view token) const;
    // Refuses the access token of that "sub" from now until `expiry` (its
    // "exp", in seconds).
    void endAccessToken(std::string const& subject, std::int64_t expiry);

    // After a password change.
    void endEarlierTokens();

    // Entries in the list of ended access tokens, and the bytes they take.
    std::size_t endedAccessTokens() const;
    std::size_t endedAccessTokenBytes() const;

private:
    std::string accessKeyLocked() const;
    static std::size_t entryBytes(std::string const& subject);

    std::atomic<std::uint64_t> passwordChanges{0};
    std::size_t const endedBytesBound;
    mutable std::mutex mutex;
    std::uint64_t accessKeyMoves = 0;  // under the mutex
    std::unordered_map<std::string, std::int64_t> endedAccess;
    std::size_t endedBytes = 0;
};

}  // namespace OstrelIot::SystemService
