#pragma once

#include <string>

namespace OstrelIot::SystemService {

class IJWTValidator {
public:
    virtual ~IJWTValidator() = default;
    // True when the "authorization" header text carries a valid access token.
    virtual bool checkJWT(std::string const& authorization) const = 0;
};

}  // namespace OstrelIot::SystemService
