/*
 * Checks which tokens JsonWebToken::check() accepts and how JWTValidator takes a token out of an
 * authorization header. The helpers build tokens from freely chosen JSON: header and claims are
 * encoded, joined by a dot and signed with an HMAC made through OpenSSL. Tokens that the product's
 * own create() would not issue can thus be tried beside issued ones. Both tests are tables whose
 * rows name the input and the expected verdict.
 */
#include "ostrel/system-state/JWTData.hpp"
#include "ostrel/system-state/JWTValidator.hpp"
#include "ostrel/system-state/JsonWebToken.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <jwt/jwt.hpp>
#pragma GCC diagnostic pop

#include <string>

using namespace OstrelIot::SystemService;
using nlohmann::json;

namespace {

// The second call rewrites the text in place to the URL alphabet, drops the padding and returns
// the new length, hence the resize: the byte "a" goes from "YQ==" to "YQ".
std::string base64Url(std::string const& bytes) {
    auto text = jwt::base64_encode(bytes.data(), bytes.size());
    text.resize(jwt::base64_uri_encode(text.data(), text.size()));
    return text;
}

// The MAC is raw bytes that may contain zeros, so the string is built with the length OpenSSL
// reports: 32 for SHA256, 64 for SHA512.
std::string hmac(std::string const& secret, std::string const& data, char const* digest = "SHA256") {
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, secret.data(), secret.size(),
              reinterpret_cast<unsigned char const*>(data.data()), data.size(), mac, sizeof mac, &length);
    return std::string(reinterpret_cast<char*>(mac), length);
}

// A token made by hand, so that header and claims can be anything.
std::string token(json const& header, json const& payload, std::string const& secret = JWTData::ACCESS_TOKEN_SECRET,
                  char const* digest = "SHA256") {
    // The signature covers the encoded text with its dot, not the JSON, so this exact string has
    // to be both signed and sent.
    auto const signedPart = base64Url(header.dump()) + "." + base64Url(payload.dump());
    return signedPart + "." + base64Url(hmac(secret, signedPart, digest));
}

json const HS256 = {{"alg", "HS256"}, {"typ", "JWT"}};

// Seconds relative to now: claims(60) is still good for a minute, claims(-1) ran out a second ago.
json claims(std::int64_t expiresIn) {
    return {{"exp", JsonWebToken::nowSeconds() + expiresIn}, {"sub", "4b1d0f9e-3c4e-4f5a-9e0b-1c2d3e4f5a6b"}};
}

}  // namespace

TEST(JsonWebToken, OnlyUntamperedUnexpiredHs256TokensOfTheSameSecretPass) {
    auto const& secret = JWTData::ACCESS_TOKEN_SECRET;
    auto const issued = JsonWebToken::create(secret, JsonWebToken::nowSeconds() + 1200);
    auto const handMade = token(HS256, claims(60));
    auto const signedPart = handMade.substr(0, handMade.rfind('.'));
    // 32 bytes become 43 characters, 258 bits for 256, so the last character has two bits that
    // carry nothing. The "signature changed" case therefore alters the first character, where any
    // change alters the decoded MAC.
    auto const signature = handMade.substr(handMade.rfind('.') + 1);
    // Well formed and unexpired, so only the signature made for the other payload can get it
    // refused.
    auto const otherPayload = base64Url(json{{"exp", JsonWebToken::nowSeconds() + 60}, {"sub", "x"}}.dump());

    struct Case {
        char const* what;
        std::string token;
        TokenCheck expected;
    };
    // Malformed is for text that does not split into three usable parts or whose header gives no
    // algorithm as text; Refused is for a readable token that fails on algorithm, signature or
    // expiry. "alg none" has an empty signature as well, yet expects Refused, so the algorithm has
    // to be judged before the missing signature.
    Case const cases[] = {
        {"issued", issued, TokenCheck::Valid},
        {"made by hand", handMade, TokenCheck::Valid},
        {"exp is this second", token(HS256, claims(0)), TokenCheck::Valid},
        {"no exp", token(HS256, {{"sub", "x"}}), TokenCheck::Valid},
        {"other secret", JsonWebToken::create(JWTData::REFRESH_TOKEN_SECRET, JsonWebToken::nowSeconds() + 1800),
         TokenCheck::Refused},
        {"expired a second ago", token(HS256, claims(-1)), TokenCheck::Refused},
        {"exp as text", token(HS256, {{"exp", "99999999999"}}), TokenCheck::Refused},
        {"payload swapped", handMade.substr(0, handMade.find('.') + 1) + otherPayload + "." + signature,
         TokenCheck::Refused},
        {"signature changed", signedPart + "." + (signature[0] == 'A' ? "B" : "A") + signature.substr(1),
         TokenCheck::Refused},
        {"signature cut", signedPart + "." + signature.substr(0, signature.size() - 1), TokenCheck::Refused},
        {"signature missing", signedPart + ".", TokenCheck::Malformed},
        {"alg none", base64Url(json{{"alg", "none"}, {"typ", "JWT"}}.dump()) + "." + base64Url(claims(60).dump()) + ".",
         TokenCheck::Refused},
        {"alg HS512", token({{"alg", "HS512"}, {"typ", "JWT"}}, claims(60), secret, "SHA512"), TokenCheck::Refused},
        {"alg hs256", token({{"alg", "hs256"}, {"typ", "JWT"}}, claims(60)), TokenCheck::Refused},
        {"empty", "", TokenCheck::Malformed},
        {"one part", "abc", TokenCheck::Malformed},
        {"two parts", signedPart, TokenCheck::Malformed},
        {"four parts", handMade + ".x", TokenCheck::Malformed},
        {"no header", signedPart.substr(signedPart.find('.')) + "." + signature, TokenCheck::Malformed},
        {"not Base64", "a\xc3\xa9.b.c", TokenCheck::Malformed},
        {"header not JSON", base64Url("{alg") + "." + base64Url(claims(60).dump()) + ".x", TokenCheck::Malformed},
        {"alg a number", token({{"alg", 5}}, claims(60)), TokenCheck::Malformed},
    };
    for (auto const& c : cases) EXPECT_EQ(JsonWebToken::check(c.token, secret), c.expected) << c.what;
}

TEST(JsonWebToken, AuthorizationHeaderIsAWordABlankAndTheToken) {
    auto const valid = JsonWebToken::create(JWTData::ACCESS_TOKEN_SECRET, JsonWebToken::nowSeconds() + 1200);
    struct Case {
        std::string header;
        bool passes;
    };
    // The token is what stands between the first blank and the next one. The word before it may be
    // anything, even empty, and text after it is ignored, but two blanks in a row leave an empty
    // token.
    Case const cases[] = {
        {"Bearer " + valid, true},
        {"anything " + valid, true},
        {" " + valid, true},
        {"Bearer " + valid + " more", true},
        {valid, false},
        {"Bearer  " + valid, false},
        {"", false},
        {"Bearer ", false},
        {"Bearer x" + valid, false},
    };
    JWTValidator validator{std::make_shared<TokenSigningKeys>()};
    for (auto const& c : cases) EXPECT_EQ(validator.checkJWT(c.header), c.passes) << '"' << c.header << '"';
}
