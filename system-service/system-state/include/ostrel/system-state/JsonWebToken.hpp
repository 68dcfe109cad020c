#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace OstrelIot::SystemService {

// Outcome of a token check, as the renewal route tells them apart.
enum class TokenCheck {
    Valid,
    Refused,    // another algorithm, a wrong signature, or expired: 401
    Malformed,  // not three dot-separated parts, bad Base64 or JSON: 400
};

// JSON Web Tokens signed with HMAC-SHA256, the only algorithm accepted.
class JsonWebToken {
public:
    // A token with the header {"alg":"HS256","typ":"JWT"} and the claims
    // "exp" (whole seconds since the epoch) and "sub" (a new random UUID).
    static std::string create(std::string const& secret, std::int64_t expiresAt);
    // The same with the given "sub", for a token that is known by it later.
    static std::string create(std::string const& secret, std::int64_t expiresAt, std::string const& subject);

    // Checks the header's algorithm, the signature over header and payload,
    // and, when the payload has one, that "exp" has not passed (no leeway).
    // Never throws.
    static TokenCheck check(std::string_view token, std::string const& secret);
    // The same; a valid token's "sub" (empty when it has none or not a text)
    // goes to `subject`.
    static TokenCheck check(std::string_view token, std::string const& secret, std::string& subject);

    static std::int64_t nowSeconds();
};

}  // namespace OstrelIot::SystemService
