#include "ostrel/core/HexDigest.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace OstrelIot {

namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The data logger takes one digest per logged row. Given EVP_sha256() (and
// so, too, through SHA256()), OpenSSL 3 looks the implementation up in its
// providers on every call, and a fresh context is allocated each time: the
// implementation is fetched once for the process, and each thread keeps its
// context.
EVP_MD const* sha256Implementation() {
    static EVP_MD* const implementation = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return implementation;
}

}  // namespace

std::string sha256Hex(std::string_view text) {
    thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> const context(EVP_MD_CTX_new());
    auto const* implementation = sha256Implementation();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (implementation == nullptr || context == nullptr ||
        EVP_DigestInit_ex2(context.get(), implementation, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        throw std::runtime_error("Couldn't compute digest");
    return hexOf(std::string_view(reinterpret_cast<char const*>(digest), length));
}

std::string hexOf(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(2 * bytes.size(), '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto const byte = static_cast<unsigned char>(bytes[i]);
        hex[2 * i] = digits[byte >> 4];
        hex[2 * i + 1] = digits[byte & 0x0f];
    }
    return hex;
}

std::string hmacSha256(std::string_view key, std::string_view message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  reinterpret_cast<unsigned char const*>(message.data()), message.size(), mac, sizeof mac,
                  &length) == nullptr)
        return {};
    return std::string(reinterpret_cast<char const*>(mac), length);
}

}  // namespace OstrelIot
