#include "ostrel/system-state/TokenSigningKeys.hpp"

#include "ostrel/system-state/JWTData.hpp"

namespace OstrelIot::SystemService {

namespace {

// The secrets stay unknown outside the process, so the derived keys are as
// unguessable as they are; until the first change the secrets themselves sign.
std::string derived(std::string const& secret, std::uint64_t changes, std::uint64_t moves) {
    if (changes == 0 && moves == 0) return secret;
    return secret + "#" + std::to_string(changes) + (moves == 0 ? "" : "." + std::to_string(moves));
}

}  // namespace

TokenSigningKeys::TokenSigningKeys(std::size_t endedAccessTokenBytes) : endedBytesBound(endedAccessTokenBytes) {}

// The key text, the entry's value and the hash node with its bucket.
std::size_t TokenSigningKeys::entryBytes(std::string const& subject) {
    return sizeof(std::string) + subject.size() + sizeof(std::int64_t) + 4 * sizeof(void*);
}

std::string TokenSigningKeys::accessKeyLocked() const {
    return derived(JWTData::ACCESS_TOKEN_SECRET, passwordChanges.load(), accessKeyMoves);
}

std::string TokenSigningKeys::accessKey() const {
    std::lock_guard lock(mutex);
    return accessKeyLocked();
}

std::string TokenSigningKeys::refreshKey() const {
    return derived(JWTData::REFRESH_TOKEN_SECRET, passwordChanges.load(), 0);
}

bool TokenSigningKeys::acceptsAccessToken(std::string_view token) const {
    std::lock_guard lock(mutex);
    std::string subject;
    if (JsonWebToken::check(token, accessKeyLocked(), subject) != TokenCheck::Valid) return false;
    return !endedAccess.contains(subject);
}

void TokenSigningKeys::endAccessToken(std::string const& subject, std::int64_t expiry) {
    auto const now = JsonWebToken::nowSeconds();
    if (expiry < now) return;  // refused by its "exp" already
    std::lock_guard lock(mutex);
    if (endedAccess.contains(subject)) return;
    auto const bytes = entryBytes(subject);
    if (endedBytes + bytes > endedBytesBound) {
        for (auto entry = endedAccess.begin(); entry != endedAccess.end();) {
            if (entry->second < now) {
                endedBytes -= entryBytes(entry->first);
                entry = endedAccess.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    if (endedBytes + bytes > endedBytesBound) {
        // Every access token signed so far fails from here on, the ended
        // ones with them.
        ++accessKeyMoves;
        endedAccess.clear();
        endedBytes = 0;
        return;
    }
    endedAccess.emplace(subject, expiry);
    endedBytes += bytes;
}

void TokenSigningKeys::endEarlierTokens() {
    std::lock_guard lock(mutex);
    ++passwordChanges;
    // Signed with an earlier key, every ended token fails anyway.
    endedAccess.clear();
    endedBytes = 0;
}

std::size_t TokenSigningKeys::endedAccessTokens() const {
    std::lock_guard lock(mutex);
    return endedAccess.size();
}

std::size_t TokenSigningKeys::endedAccessTokenBytes() const {
    std::lock_guard lock(mutex);
    return endedBytes;
}

}  // namespace OstrelIot::SystemService
