#pragma once

#include "ostrel/system-state/IJWTValidator.hpp"

namespace OstrelIot::SystemService {

// The header holds a scheme word, one blank and the token; the word itself
// is not examined. Only access tokens pass (refresh tokens have another
// secret).
class JWTValidator : public IJWTValidator {
public:
    bool checkJWT(std::string const& authorization) const override;
};

}  // namespace OstrelIot::SystemService
