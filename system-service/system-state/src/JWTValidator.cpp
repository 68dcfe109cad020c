#include "ostrel/system-state/JWTValidator.hpp"

#include <string_view>

namespace OstrelIot::SystemService {

JWTValidator::JWTValidator(std::shared_ptr<TokenSigningKeys const> keys) : keys(std::move(keys)) {}

bool JWTValidator::checkJWT(std::string const& authorization) const {
    // The second word when the text is split at every blank: two blanks in
    // a row leave an empty word, which is no token.
    auto const first = authorization.find(' ');
    if (first == std::string::npos) return false;
    auto const end = authorization.find(' ', first + 1);
    auto const token =
        std::string_view(authorization).substr(first + 1, end == std::string::npos ? end : end - first - 1);
    return keys->acceptsAccessToken(token);
}

}  // namespace OstrelIot::SystemService
