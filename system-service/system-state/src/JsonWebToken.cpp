#include "ostrel/system-state/JsonWebToken.hpp"

#include "ostrel/core/HexDigest.hpp"
#include "ostrel/system-state/ConstantTime.hpp"
#include "ostrel/system-state/JWTData.hpp"

#include <algorithm>
#include <chrono>

// The library signs through OpenSSL's HMAC call, which OpenSSL 3 marks
// deprecated; our own code makes no deprecated call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <jwt/jwt.hpp>
#pragma GCC diagnostic pop

namespace OstrelIot::SystemService {

namespace {

bool isBase64UrlCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The library's Base64 decoder indexes a table with each byte, signed bytes
// included: only the token alphabet reaches it.
bool hasTokenShape(std::string_view token) {
    if (std::count(token.begin(), token.end(), '.') != 2) return false;
    if (!std::all_of(token.begin(), token.end(), [](char c) { return c == '.' || isBase64UrlCharacter(c); }))
        return false;
    auto const first = token.find('.');
    auto const second = token.find('.', first + 1);
    return first > 0 && second > first + 1;  // header and payload present
}

// The signature computed here and compared in constant time: the library's
// own check compares texts with ==, which tells by its time how much of a
// forged signature is right.
std::string signature(std::string const& secret, std::string_view signedPart) {
    auto const mac = hmacSha256(secret, signedPart);
    if (mac.empty()) return {};
    auto encoded = jwt::base64_encode(mac.data(), mac.size());
    encoded.resize(jwt::base64_uri_encode(encoded.data(), encoded.size()));
    return encoded;
}

}  // namespace

std::int64_t JsonWebToken::nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string JsonWebToken::create(std::string const& secret, std::int64_t expiresAt) {
    return create(secret, expiresAt, JWTData::randomUuidText());
}

std::string JsonWebToken::create(std::string const& secret, std::int64_t expiresAt, std::string const& subject) {
    jwt::jwt_object token{jwt::params::algorithm("HS256"), jwt::params::secret(secret)};
    token.add_claim("exp", expiresAt);
    token.add_claim("sub", subject);
    return token.signature();
}

TokenCheck JsonWebToken::check(std::string_view token, std::string const& secret) {
    std::string subject;
    return check(token, secret, subject);
}

TokenCheck JsonWebToken::check(std::string_view token, std::string const& secret, std::string& subject) {
    subject.clear();
    if (!hasTokenShape(token)) return TokenCheck::Malformed;
    try {
        std::error_code error;
        auto const decoded = jwt::decode(jwt::string_view(token.data(), token.size()),
                                         jwt::params::algorithms({"HS256"}), error, jwt::params::verify(false));
        if (error) return TokenCheck::Malformed;

        // Exactly as issued; the library would also take "hs256".
        auto const& header = decoded.header().create_json_obj();
        auto const algorithm = header.find("alg");
        if (algorithm == header.end() || *algorithm != "HS256") return TokenCheck::Refused;

        auto const signedPart = token.substr(0, token.rfind('.'));
        auto const expected = signature(secret, signedPart);
        if (expected.empty() || !equalInConstantTime(expected, token.substr(token.rfind('.') + 1)))
            return TokenCheck::Refused;

        auto const& payload = decoded.payload().create_json_obj();
        auto const expiry = payload.find("exp");
        if (expiry != payload.end()) {
            if (!expiry->is_number()) return TokenCheck::Refused;
            if (static_cast<double>(nowSeconds()) > expiry->get<double>()) return TokenCheck::Refused;
        }
        if (auto const sub = payload.find("sub"); sub != payload.end() && sub->is_string()) {
            subject = sub->get<std::string>();
        }
        return TokenCheck::Valid;
    } catch (std::exception const&) {
        // The library throws for header members of the wrong JSON type.
        return TokenCheck::Malformed;
    }
}

}  // namespace OstrelIot::SystemService
