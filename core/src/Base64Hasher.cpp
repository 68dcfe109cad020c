/*
 * Hashes text with SHA-256 or SHA-1 and returns the digest as Base64; passwords get a fixed suffix
 * first and go through the same path.
 */
#include "ostrel/core/Base64Hasher.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace OstrelIot {

namespace {

constexpr char PASSWORD_SALT[] = "Vodurodove";

}  // namespace

std::string Base64Hasher::hash(std::string const& text, Base64HasherType type) {
    EVP_MD const* digest = type == Base64HasherType::Sha256 ? EVP_sha256() : EVP_sha1();
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), value, &length, digest, nullptr) != 1)
        throw std::runtime_error("Couldn't compute digest");
    // Four characters per three bytes, and the terminating zero.
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    int const written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), value, static_cast<int>(length));
    // EVP_EncodeBlock returns the length without the terminating zero. A SHA-256 digest of 32
    // bytes gets a buffer of 4 * 11 + 1 = 45 characters and ends as 44.
    encoded.resize(static_cast<std::size_t>(written));
    return encoded;
}

std::string Base64Hasher::saltAndHashPassword(std::string const& password) {
    return hash(password + PASSWORD_SALT, Base64HasherType::Sha256);
}

}  // namespace OstrelIot
