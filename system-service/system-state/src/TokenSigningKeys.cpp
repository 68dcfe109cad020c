#include "ostrel/system-state/TokenSigningKeys.hpp"

#include "ostrel/system-state/JWTData.hpp"

namespace OstrelIot::SystemService {

// The secrets stay unknown outside the process, so the derived keys are as
// unguessable as they are; until the first change the secrets themselves sign.
std::string TokenSigningKeys::derived(std::string const& secret) const {
    auto const changes = passwordChanges.load();
    if (changes == 0) return secret;
    return secret + "#" + std::to_string(changes);
}

std::string TokenSigningKeys::accessKey() const { return derived(JWTData::ACCESS_TOKEN_SECRET); }

std::string TokenSigningKeys::refreshKey() const { return derived(JWTData::REFRESH_TOKEN_SECRET); }

void TokenSigningKeys::endEarlierTokens() { ++passwordChanges; }

}  // namespace OstrelIot::SystemService
