#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace OstrelIot::SystemService {

// The keys that sign and check access and refresh tokens now. They derive
// from the process's random secrets and the number of password changes since
// the start: a change moves both to new keys, so every token issued before
// it, access or refresh, fails its signature check on either server
// instance instead of living on until its "exp". Tokens carry nothing for
// this, and a change within the second of a login still ends that login's
// tokens. One instance is shared by both server instances.
class TokenSigningKeys {
public:
    std::string accessKey() const;
    std::string refreshKey() const;

    // After a password change.
    void endEarlierTokens();

private:
    std::string derived(std::string const& secret) const;

    std::atomic<std::uint64_t> passwordChanges{0};
};

}  // namespace OstrelIot::SystemService
