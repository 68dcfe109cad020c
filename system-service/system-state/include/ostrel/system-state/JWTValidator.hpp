#pragma once

#include "ostrel/system-state/IJWTValidator.hpp"
#include "ostrel/system-state/TokenSigningKeys.hpp"

#include <memory>

namespace OstrelIot::SystemService {

// The header holds a scheme word, one blank and the token; the word itself
// is not examined. Only access tokens signed with the current key pass
// (refresh tokens have another key, tokens from before a password change an
// older one), and none whose login was logged out.
class JWTValidator : public IJWTValidator {
public:
    explicit JWTValidator(std::shared_ptr<TokenSigningKeys const> keys);

    bool checkJWT(std::string const& authorization) const override;

private:
    std::shared_ptr<TokenSigningKeys const> keys;
};

}  // namespace OstrelIot::SystemService
