/*
 * Secures the chunks of an OPC UA channel for two RSA and AES based policies. create() ties the
 * policy, mode, certificates and client key together; trust in the server's certificate is a
 * separate decision made by checkServerCertificate(). Open chunks are signed and encrypted with
 * the RSA keys, and the nonces of both sides then go through deriveKeys() to give the keys of a
 * token. Symmetric chunks find their keys by token id, so deriveKeys() must have succeeded for
 * that token first. Both directions sign before encrypting and so decrypt before verifying.
 */
#include "ChannelSecurity.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>

namespace OstrelIot::OpcUa {

namespace {

// What differs between the supported policies. Ranks start at 1 because securityPolicyRank() uses
// 0 for an unknown policy.
struct Policy {
    std::string uri;
    int rank;
    std::size_t encryptingKeyLength;
    EVP_CIPHER const* (*cipher)();
};

constexpr std::size_t SIGNING_KEY_LENGTH = 32;  // HMAC-SHA256 for both policies
constexpr std::size_t HMAC_SIZE = 32;
constexpr std::size_t AES_BLOCK = 16;
constexpr std::size_t NONCE_LENGTH = 32;
// RSA-OAEP with SHA-1 (both policies) takes 42 bytes of each block.
constexpr std::size_t OAEP_OVERHEAD = 42;
// Message header, secure channel id, token id.
constexpr std::size_t SYMMETRIC_HEADER_SIZE = 16;
constexpr std::size_t SEQUENCE_HEADER_SIZE = 8;

// The table is static, so the returned pointer, and the URI reference that policyUri() hands out,
// stay valid for the whole run.
Policy const* findPolicy(std::string_view uri) {
    static Policy const policies[] = {
        {SECURITY_POLICY_BASIC256_SHA256, 2, 32, &EVP_aes_256_cbc},
        {SECURITY_POLICY_AES128_SHA256_RSA_OAEP, 1, 16, &EVP_aes_128_cbc},
    };
    for (auto const& policy : policies) {
        if (policy.uri == uri) {
            return &policy;
        }
    }
    return nullptr;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MacContextPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;

unsigned char const* bytes(std::string_view text) { return reinterpret_cast<unsigned char const*>(text.data()); }
// The pointer is good only until the string is resized, so callers fetch it again after growing
// the buffer.
unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

X509Ptr parseCertificate(std::string_view der) {
    // d2i_X509 advances the pointer it is given, so it gets a local copy.
    auto const* p = bytes(der);
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Writes exactly HMAC_SIZE bytes to out. The data is consumed before out is written, so both may
// be the same buffer; pSha256() depends on that.
bool hmacSha256(std::string_view key, std::string_view data, unsigned char* out) {
    // Fetched once on first use and kept for the life of the process.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) {
        return false;
    }
    MacContextPtr context(EVP_MAC_CTX_new(mac));
    // The parameter constructor wants a mutable char pointer; its length argument of 0 means that
    // it measures the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM const params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    std::size_t written = 0;
    return context && EVP_MAC_init(context.get(), bytes(key), key.size(), params) == 1 &&
           EVP_MAC_update(context.get(), bytes(data), data.size()) == 1 &&
           EVP_MAC_final(context.get(), out, &written, HMAC_SIZE) == 1 && written == HMAC_SIZE;
}

// P_SHA256 of the TLS 1.2 PRF: the key material of a token.
bool pSha256(std::string_view secret, std::string_view seed, std::size_t length, std::string& out) {
    // A(1) is the HMAC of the seed, each output block is the HMAC of A(i) followed by the seed,
    // and A(i+1) is the HMAC of A(i). For 80 bytes the loop runs three times, makes 96 and trims
    // the rest.
    out.clear();
    std::array<unsigned char, HMAC_SIZE> a{};
    std::array<unsigned char, HMAC_SIZE> block{};
    if (!hmacSha256(secret, seed, a.data())) {
        return false;
    }
    std::string input;
    while (out.size() < length) {
        input.assign(reinterpret_cast<char const*>(a.data()), a.size());
        input.append(seed);
        if (!hmacSha256(secret, input, block.data())) {
            return false;
        }
        out.append(reinterpret_cast<char const*>(block.data()), block.size());
        // Advances A in place. This must come after the block above is made, since that block uses
        // the present A.
        if (!hmacSha256(secret, std::string_view(reinterpret_cast<char const*>(a.data()), a.size()), a.data())) {
            return false;
        }
    }
    out.resize(length);
    return true;
}

// Works in place. With cipher padding off, size must be a multiple of 16: a partial block would be
// held back, written would fall short and the call would return false. For whole blocks nothing is
// left over, so no final call is needed.
bool aesCbc(EVP_CIPHER const* cipher, std::string_view key, std::string_view iv, bool encrypt, unsigned char* data,
            std::size_t size) {
    CipherContextPtr context(EVP_CIPHER_CTX_new());
    int written = 0;
    return context && EVP_CipherInit_ex2(context.get(), cipher, bytes(key), bytes(iv), encrypt ? 1 : 0, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
           EVP_CipherUpdate(context.get(), data, &written, data, static_cast<int>(size)) == 1 &&
           static_cast<std::size_t>(written) == size;
}

bool rsaSign(EVP_PKEY* key, std::string_view data, std::string& signature) {
    DigestContextPtr context(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, bytes(data), data.size()) != 1) {
        return false;
    }
    signature.assign(length, '\0');
    if (EVP_DigestSign(context.get(), bytes(signature), &length, bytes(data), data.size()) != 1) {
        return false;
    }
    signature.resize(length);
    return true;
}

// False covers a wrong signature as well as an OpenSSL error; both must lead to rejection.
bool rsaVerify(EVP_PKEY* key, std::string_view data, std::string_view signature) {
    DigestContextPtr context(EVP_MD_CTX_new());
    return context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(context.get(), bytes(signature), signature.size(), bytes(data), data.size()) == 1;
}

// One context serves all blocks of a chunk. The 42 bytes of OAEP_OVERHEAD follow from the SHA-1
// set here: two 20-byte digests plus 2.
KeyContextPtr oaepContext(EVP_PKEY* key, bool encrypt) {
    KeyContextPtr context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context || (encrypt ? EVP_PKEY_encrypt_init(context.get()) : EVP_PKEY_decrypt_init(context.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) != 1) {
        return nullptr;
    }
    return context;
}

// For RSA this is the modulus length, which is both the cipher block size and the signature size:
// 256 for a 2048-bit key.
std::size_t keyBytes(EVP_PKEY* key) { return static_cast<std::size_t>(EVP_PKEY_get_size(key)); }

// Overwrites four existing bytes in little-endian order. It fills in a chunk's size field, which
// is reserved before the size is known.
void putUInt32(std::string& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

char const* typeText(MessageType type) {
    switch (type) {
        case MessageType::Open: return "OPN";
        case MessageType::Close: return "CLO";
        default: return "MSG";
    }
}

// Strips and checks the padding at the end of decrypted data: a size byte
// (and a second one with large keys) after that many bytes of its value.
bool stripPadding(std::string_view& data, bool extraByte) {
    std::size_t const sizeBytes = extraByte ? 2 : 1;
    if (data.size() < sizeBytes) {
        return false;
    }
    // With two size bytes the low one comes first and is also the fill value. A padding of 300
    // (0x012C) is 300 bytes of 0x2C, then 0x2C, then 0x01.
    auto const low = static_cast<unsigned char>(data[data.size() - sizeBytes]);
    std::size_t padding = low;
    if (extraByte) {
        padding |= static_cast<std::size_t>(static_cast<unsigned char>(data.back())) << 8;
    }
    // Checked before start is computed, because the unsigned subtraction would wrap if the padding
    // claimed more than there is.
    if (data.size() < sizeBytes + padding) {
        return false;
    }
    auto const start = data.size() - sizeBytes - padding;
    for (std::size_t i = start; i < start + padding; ++i) {
        if (static_cast<unsigned char>(data[i]) != low) {
            return false;
        }
    }
    data = data.substr(0, start);
    return true;
}

}  // namespace

int securityPolicyRank(std::string_view policyUri) {
    auto const* policy = findPolicy(policyUri);
    return policy != nullptr ? policy->rank : 0;
}

// The field may carry a chain. d2i_X509 moves p to the end of the first certificate, so 1000 bytes
// followed by an issuer of 900 give back the first 1000, unchanged. The result is empty if no
// certificate can be read.
ByteString leadingCertificate(ByteString const& field) {
    auto const* start = bytes(field);
    auto const* p = start;
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(field.size())));
    if (!certificate) {
        return {};
    }
    return field.substr(0, static_cast<std::size_t>(p - start));
}

// SHA-1 over all bytes given, so the input must be a single certificate, not a chain; pass it
// through leadingCertificate() first. Empty on failure.
ByteString certificateThumbprint(ByteString const& der) {
    ByteString digest(20, '\0');
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), bytes(digest), &length, EVP_sha1(), nullptr) != 1) {
        return {};
    }
    digest.resize(length);
    return digest;
}

// Takes the first non-empty URI among the subject alternative names. An unreadable certificate, no
// such extension and no URI in it all give an empty string.
std::string certificateApplicationUri(ByteString const& der) {
    auto certificate = parseCertificate(der);
    if (!certificate) {
        return {};
    }
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) {
        return {};
    }
    std::string uri;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && uri.empty(); ++i) {
        GENERAL_NAME const* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_URI) {
            auto const* text = name->d.uniformResourceIdentifier;
            // The length is passed explicitly because an ASN.1 string need not be treated as
            // NUL-terminated.
            uri.assign(reinterpret_cast<char const*>(ASN1_STRING_get0_data(text)),
                       static_cast<std::size_t>(ASN1_STRING_length(text)));
        }
    }
    // X509_get_ext_d2i returns a decoded copy that belongs to the caller.
    GENERAL_NAMES_free(names);
    return uri;
}

// The first check that fails decides the status: readable, trusted, in its validity period, key
// usage, application URI. The description is filled in before the trust check, so a rejected
// certificate can still be named to the user.
StatusCode checkServerCertificate(ByteString const& certificateField, std::vector<ByteString> const& trusted,
                                  std::string const& applicationUri, std::string& description) {
    ByteString const der = leadingCertificate(certificateField);
    auto certificate = parseCertificate(der);
    if (!certificate) {
        description = "an unreadable certificate";
        return StatusCodes::BadCertificateInvalid;
    }
    std::string subject;
    // With a null buffer OpenSSL allocates the line, which is why it is freed here.
    if (char* line = X509_NAME_oneline(X509_get_subject_name(certificate.get()), nullptr, 0)) {
        subject = line;
        OPENSSL_free(line);
    }
    std::string thumbprint;
    for (unsigned char const c : certificateThumbprint(der)) {
        thumbprint += fmt::format("{:02x}", c);
    }
    description = fmt::format("subject {}, thumbprint {}", subject, thumbprint);
    // Trust means a byte-for-byte match with a listed certificate; no issuer chain is followed. An
    // unreadable entry becomes empty and cannot match, since der has already been parsed.
    bool const isTrusted = std::any_of(trusted.begin(), trusted.end(),
                                       [&](ByteString const& entry) { return leadingCertificate(entry) == der; });
    if (!isTrusted) {
        return StatusCodes::BadCertificateUntrusted;
    }
    // The comparison gives 0 when a time can't be read. Using >= and <= makes that a rejection
    // too, along with a start in the future and an end in the past.
    if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) >= 0 ||
        X509_cmp_current_time(X509_get0_notAfter(certificate.get())) <= 0) {
        return StatusCodes::BadCertificateTimeInvalid;
    }
    // A certificate that limits its key's use must allow what the client
    // asks of it: verifying the server's signatures and encrypting for it.
    if (auto const usage = X509_get_key_usage(certificate.get());
        usage != UINT32_MAX &&
        ((usage & KU_DIGITAL_SIGNATURE) == 0 || (usage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) == 0)) {
        return StatusCodes::BadCertificateUseNotAllowed;
    }
    // An exact, case-sensitive comparison with the URI the caller expects.
    if (certificateApplicationUri(der) != applicationUri) {
        return StatusCodes::BadCertificateUriInvalid;
    }
    return StatusCodes::Good;
}

// State behind ChannelSecurity. create() fills in everything but the token keys, which
// deriveKeys() alone changes.
struct ChannelSecurity::Impl {
    Policy const* policy = nullptr;
    MessageSecurityMode mode = MessageSecurityMode::SignAndEncrypt;
    ByteString clientCertificate;
    ByteString serverCertificate;
    ByteString clientThumbprint;
    ByteString serverThumbprint;
    KeyPtr clientKey;
    KeyPtr serverKey;  // public

    // Keys of one token, by sending side: the client set protects outgoing chunks and the server
    // set opens incoming ones.
    struct TokenKeys {
        std::uint32_t tokenId = 0;
        std::string clientSigning, clientEncrypting, clientIv;
        std::string serverSigning, serverEncrypting, serverIv;
    };
    TokenKeys current;
    // Kept after a renewal so that chunks still under way with the older token can be opened.
    TokenKeys previous;

    bool encrypting() const { return mode == MessageSecurityMode::SignAndEncrypt; }
    // Id 0 marks an unused slot, so it never finds keys, even before the first deriveKeys().
    TokenKeys const* keysOf(std::uint32_t tokenId) const {
        if (current.tokenId == tokenId && tokenId != 0) return &current;
        if (previous.tokenId == tokenId && tokenId != 0) return &previous;
        return nullptr;
    }
};

ChannelSecurity::ChannelSecurity(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
// Defined here because the unique_ptr can destroy Impl only where its type is complete.
ChannelSecurity::~ChannelSecurity() = default;

std::string const& ChannelSecurity::policyUri() const { return impl->policy->uri; }
// deriveKeys() refuses a nonce of another length, so both sides have to supply this many bytes.
std::size_t ChannelSecurity::nonceLength() const { return NONCE_LENGTH; }
ByteString const& ChannelSecurity::clientCertificate() const { return impl->clientCertificate; }
ByteString const& ChannelSecurity::serverCertificate() const { return impl->serverCertificate; }

// Sets out only on success. BadSecurityPolicyRejected stands for an unknown policy and also for a
// mode other than the two that sign.
StatusCode ChannelSecurity::create(std::string const& policyUri, MessageSecurityMode mode,
                                   ByteString const& clientCertificate, ByteString const& clientPrivateKey,
                                   ByteString const& serverCertificate, std::unique_ptr<ChannelSecurity>& out) {
    auto impl = std::make_unique<Impl>();
    impl->policy = findPolicy(policyUri);
    if (impl->policy == nullptr || (mode != MessageSecurityMode::Sign && mode != MessageSecurityMode::SignAndEncrypt)) {
        return StatusCodes::BadSecurityPolicyRejected;
    }
    impl->mode = mode;
    // Any chain is cut off here, so that the thumbprints and the comparison in openOpenChunk()
    // cover one certificate each.
    impl->clientCertificate = leadingCertificate(clientCertificate);
    impl->serverCertificate = leadingCertificate(serverCertificate);
    auto client = parseCertificate(impl->clientCertificate);
    auto server = parseCertificate(impl->serverCertificate);
    // Another pointer that the decoder advances; it hides the keyBytes() function within this
    // method.
    auto const* keyBytes = bytes(clientPrivateKey);
    impl->clientKey.reset(d2i_AutoPrivateKey(nullptr, &keyBytes, static_cast<long>(clientPrivateKey.size())));
    if (!client || !server || !impl->clientKey) {
        return StatusCodes::BadCertificateInvalid;
    }
    // Returns a reference of its own, so the key outlives the parsed certificate, which is freed
    // at the end of this method.
    impl->serverKey.reset(X509_get_pubkey(server.get()));
    // Both keys must be RSA, and the private key must belong to the client certificate. The
    // comparison has negative error results, so only 1 counts as equal.
    if (!impl->serverKey || EVP_PKEY_get_base_id(impl->serverKey.get()) != EVP_PKEY_RSA ||
        EVP_PKEY_get_base_id(impl->clientKey.get()) != EVP_PKEY_RSA ||
        EVP_PKEY_eq(X509_get0_pubkey(client.get()), impl->clientKey.get()) != 1) {
        return StatusCodes::BadCertificateInvalid;
    }
    impl->clientThumbprint = certificateThumbprint(impl->clientCertificate);
    impl->serverThumbprint = certificateThumbprint(impl->serverCertificate);
    out.reset(new ChannelSecurity(std::move(impl)));
    return StatusCodes::Good;
}

// Appends one complete chunk after whatever out already holds. The headers stay readable, while
// the sequence header, payload, padding and signature are encrypted with the server's public key.
StatusCode ChannelSecurity::appendOpenChunk(std::string& out, std::uint32_t channelId, std::uint32_t sequenceNumber,
                                            std::uint32_t requestId, std::string_view payload,
                                            std::size_t chunkSize) const {
    auto const& d = *impl;
    std::size_t const start = out.size();
    // F marks a final chunk: the whole request has to fit in this one, so one that is too long is
    // refused rather than split.
    out.append("OPNF", 4);
    // Room for the chunk size, filled in below.
    out.append(4, '\0');
    BinaryEncoder e(out);
    e.writeUInt32(channelId);
    e.writeString(d.policy->uri);
    e.writeString(d.clientCertificate);
    e.writeString(d.serverThumbprint);
    std::size_t const encryptedFrom = out.size();

    std::size_t const cipherBlock = keyBytes(d.serverKey.get());
    if (cipherBlock <= OAEP_OVERHEAD) {
        return StatusCodes::BadCertificateInvalid;
    }
    std::size_t const plainBlock = cipherBlock - OAEP_OVERHEAD;
    std::size_t const signatureSize = keyBytes(d.clientKey.get());
    // Padding can reach plainBlock - 1. That is 213 for a 256-byte key, which fits one size byte,
    // but 469 for a 512-byte key, which doesn't.
    bool const extraByte = cipherBlock > 256;
    // With 2048-bit keys and a payload of 132, unpadded is 8 + 132 + 1 + 256 = 397. plainBlock is
    // 214, so padding is 31, and 428 bytes make 2 blocks, or 512 once encrypted.
    std::size_t const unpadded = SEQUENCE_HEADER_SIZE + payload.size() + 1 + (extraByte ? 1 : 0) + signatureSize;
    std::size_t const padding = (plainBlock - unpadded % plainBlock) % plainBlock;
    std::size_t const blocks = (unpadded + padding) / plainBlock;
    std::size_t const total = encryptedFrom - start + blocks * cipherBlock;
    if (total > chunkSize) {
        out.resize(start);
        return StatusCodes::BadRequestTooLarge;
    }
    // The size is that of the encrypted chunk and must be in place before signing, because the
    // signature covers the header.
    putUInt32(out, start + 4, static_cast<std::uint32_t>(total));
    e.writeUInt32(sequenceNumber);
    e.writeUInt32(requestId);
    e.writeRaw(payload);
    // The size byte and the fill bytes have the same value, so one append writes them all.
    out.append(padding + 1, static_cast<char>(padding & 0xFF));
    if (extraByte) {
        out.push_back(static_cast<char>(padding >> 8));
    }
    std::string signature;
    // Signs from the message header to the end of the padding. The signature length is checked
    // because the block count was computed from it.
    if (!rsaSign(d.clientKey.get(), std::string_view(out).substr(start), signature) ||
        signature.size() != signatureSize) {
        out.resize(start);
        return StatusCodes::BadSecurityChecksFailed;
    }
    // The readable tail moves to a separate buffer and its encrypted form takes its place. plain
    // is a whole number of plainBlock pieces, so the loop below has no short last block.
    std::string plain = out.substr(encryptedFrom) + signature;
    out.resize(encryptedFrom);
    auto context = oaepContext(d.serverKey.get(), true);
    if (!context) {
        out.resize(start);
        return StatusCodes::BadSecurityChecksFailed;
    }
    for (std::size_t offset = 0; offset < plain.size(); offset += plainBlock) {
        std::size_t const before = out.size();
        out.resize(before + cipherBlock);
        std::size_t written = cipherBlock;
        // The output address is taken anew each time, since the resize may have moved the string.
        if (EVP_PKEY_encrypt(context.get(), bytes(out) + before, &written, bytes(plain) + offset, plainBlock) != 1 ||
            written != cipherBlock) {
            out.resize(start);
            return StatusCodes::BadSecurityChecksFailed;
        }
    }
    return StatusCodes::Good;
}

// header is the message header and body is everything after it. On success plain holds the body's
// clear headers, then the sequence header and payload, with padding and signature removed; on
// failure it is left untouched.
StatusCode ChannelSecurity::openOpenChunk(std::string_view header, std::string_view body, std::string& plain) const {
    auto const& d = *impl;
    BinaryDecoder decoder(body);
    (void)decoder.readUInt32();  // channel id, checked by the channel
    auto const policyUri = decoder.readString();
    auto const senderCertificate = decoder.readString();
    auto const receiverThumbprint = decoder.readString();
    if (policyUri != d.policy->uri) {
        return StatusCodes::BadSecurityPolicyRejected;
    }
    // The sender must be the server this object was made for. A chain behind its certificate is
    // ignored.
    if (leadingCertificate(senderCertificate) != d.serverCertificate) {
        return StatusCodes::BadCertificateInvalid;
    }
    // The thumbprint names the certificate the chunk was encrypted for, so another one means that
    // our key can't open it.
    if (receiverThumbprint != d.clientThumbprint) {
        return StatusCodes::BadCertificateInvalid;
    }
    std::size_t const headerEnd = decoder.position();
    std::string_view const encrypted = body.substr(headerEnd);
    std::size_t const cipherBlock = keyBytes(d.clientKey.get());
    // Each RSA block decrypts on its own, so the length must be a whole, non-zero number of them.
    if (encrypted.empty() || encrypted.size() % cipherBlock != 0) {
        return StatusCodes::BadSecurityChecksFailed;
    }
    auto context = oaepContext(d.clientKey.get(), false);
    if (!context) {
        return StatusCodes::BadSecurityChecksFailed;
    }
    // The signed data: the headers as they came, then the decrypted rest.
    std::string signedData;
    signedData.reserve(header.size() + body.size());
    signedData.append(header);
    signedData.append(body.substr(0, headerEnd));
    std::string block(cipherBlock, '\0');
    for (std::size_t offset = 0; offset < encrypted.size(); offset += cipherBlock) {
        // Reset for each block: it passes in the buffer size and comes back as the shorter
        // decrypted length.
        std::size_t written = block.size();
        if (EVP_PKEY_decrypt(context.get(), bytes(block), &written, bytes(encrypted) + offset, cipherBlock) != 1) {
            return StatusCodes::BadSecurityChecksFailed;
        }
        signedData.append(block.data(), written);
    }
    // The signature length depends on the server's key, while block size and padding format depend
    // on the client's.
    std::size_t const signatureSize = keyBytes(d.serverKey.get());
    std::size_t const plainStart = header.size() + headerEnd;
    // Keeps the subtraction and the substr() below in range when the decrypted data is short.
    if (signedData.size() < plainStart + SEQUENCE_HEADER_SIZE + signatureSize) {
        return StatusCodes::BadSecurityChecksFailed;
    }
    std::string_view const all(signedData);
    std::string_view const data = all.substr(0, all.size() - signatureSize);
    if (!rsaVerify(d.serverKey.get(), data, all.substr(data.size()))) {
        return StatusCodes::BadSecurityChecksFailed;
    }
    // The padding is looked at only once the signature over it has been verified.
    std::string_view content = data.substr(plainStart);
    if (!stripPadding(content, cipherBlock > 256) || content.size() < SEQUENCE_HEADER_SIZE) {
        return StatusCodes::BadSecurityChecksFailed;
    }
    plain.assign(body.substr(0, headerEnd));
    plain.append(content);
    return StatusCodes::Good;
}

// Makes the keys of a token from both nonces. Results are gathered in locals first, so a failure
// leaves the existing tokens usable.
StatusCode ChannelSecurity::deriveKeys(std::uint32_t tokenId, ByteString const& clientNonce,
                                       ByteString const& serverNonce) {
    auto& d = *impl;
    if (clientNonce.size() != NONCE_LENGTH || serverNonce.size() != NONCE_LENGTH) {
        return StatusCodes::BadNonceInvalid;
    }
    std::size_t const encLength = d.policy->encryptingKeyLength;
    std::size_t const length = SIGNING_KEY_LENGTH + encLength + AES_BLOCK;
    std::string client;
    std::string server;
    // Each side's keys use the other side's nonce as the secret and its own as the seed; swapping
    // them would exchange the client and server keys.
    if (!pSha256(serverNonce, clientNonce, length, client) || !pSha256(clientNonce, serverNonce, length, server)) {
        return StatusCodes::BadSecurityChecksFailed;
    }
    Impl::TokenKeys keys;
    keys.tokenId = tokenId;
    // The material is cut in the order signing key, encrypting key, IV. For AES-256 these are
    // bytes 0-31, 32-63 and 64-79; for AES-128 they are 0-31, 32-47 and 48-63.
    keys.clientSigning = client.substr(0, SIGNING_KEY_LENGTH);
    keys.clientEncrypting = client.substr(SIGNING_KEY_LENGTH, encLength);
    keys.clientIv = client.substr(SIGNING_KEY_LENGTH + encLength);
    keys.serverSigning = server.substr(0, SIGNING_KEY_LENGTH);
    keys.serverEncrypting = server.substr(SIGNING_KEY_LENGTH, encLength);
    keys.serverIv = server.substr(SIGNING_KEY_LENGTH + encLength);
    // With token 5 current, deriving 6 moves 5 to previous, and deriving 7 then drops 5. Deriving
    // the current token again replaces its keys without pushing out the previous ones.
    if (d.current.tokenId != tokenId) {
        d.previous = std::move(d.current);
    }
    d.current = std::move(keys);
    return StatusCodes::Good;
}

// The largest payload for which appendSymmetricChunk() stays within chunkSize. For 8192 it is 8136
// when only signing. With encryption, 8176 bytes hold whole AES blocks, and the sequence header,
// size byte and HMAC leave 8135.
std::size_t ChannelSecurity::maxSymmetricPayload(std::size_t chunkSize) const {
    if (!impl->encrypting()) {
        return chunkSize - SYMMETRIC_HEADER_SIZE - SEQUENCE_HEADER_SIZE - HMAC_SIZE;
    }
    std::size_t const encrypted = (chunkSize - SYMMETRIC_HEADER_SIZE) / AES_BLOCK * AES_BLOCK;
    return encrypted - SEQUENCE_HEADER_SIZE - 1 - HMAC_SIZE;
}

// Appends one chunk and takes out back to its former length if signing or encrypting fails. The
// payload length isn't limited here; maxSymmetricPayload() gives the bound.
StatusCode ChannelSecurity::appendSymmetricChunk(std::string& out, MessageType type, char chunkType,
                                                 std::uint32_t channelId, std::uint32_t tokenId,
                                                 std::uint32_t sequenceNumber, std::uint32_t requestId,
                                                 std::string_view payload) const {
    auto const& d = *impl;
    auto const* keys = d.keysOf(tokenId);
    if (keys == nullptr) {
        return StatusCodes::BadSecureChannelTokenUnknown;
    }
    std::size_t const start = out.size();
    out.append(typeText(type), 3);
    out.push_back(chunkType);
    out.append(4, '\0');
    BinaryEncoder e(out);
    e.writeUInt32(channelId);
    e.writeUInt32(tokenId);
    std::size_t padding = 0;
    if (d.encrypting()) {
        std::size_t const unpadded = SEQUENCE_HEADER_SIZE + payload.size() + 1 + HMAC_SIZE;
        // A payload of 100 gives 8 + 100 + 1 + 32 = 141, so 3 bytes of padding bring it to 144 and
        // the chunk to 160. When only signing there is neither padding nor size byte, and the
        // chunk is 156.
        padding = (AES_BLOCK - unpadded % AES_BLOCK) % AES_BLOCK;
    }
    std::size_t const total =
        SYMMETRIC_HEADER_SIZE + SEQUENCE_HEADER_SIZE + payload.size() + (d.encrypting() ? padding + 1 : 0) + HMAC_SIZE;
    putUInt32(out, start + 4, static_cast<std::uint32_t>(total));
    e.writeUInt32(sequenceNumber);
    e.writeUInt32(requestId);
    e.writeRaw(payload);
    if (d.encrypting()) {
        out.append(padding + 1, static_cast<char>(padding));
    }
    std::size_t const signedEnd = out.size();
    // Room for the HMAC is made before the view and pointers below are taken, as growing the
    // string may move it.
    out.resize(signedEnd + HMAC_SIZE);
    if (!hmacSha256(keys->clientSigning, std::string_view(out).substr(start, signedEnd - start),
                    bytes(out) + signedEnd)) {
        out.resize(start);
        return StatusCodes::BadSecurityChecksFailed;
    }
    // Encryption comes last and includes the HMAC. The first 16 bytes stay clear, so the receiver
    // can read the token id and pick its keys.
    if (d.encrypting() && !aesCbc(d.policy->cipher(), keys->clientEncrypting, keys->clientIv, true,
                                  bytes(out) + start + SYMMETRIC_HEADER_SIZE, total - SYMMETRIC_HEADER_SIZE)) {
        out.resize(start);
        return StatusCodes::BadSecurityChecksFailed;
    }
    return StatusCodes::Good;
}

// Undoes the steps of appendSymmetricChunk() with the server's keys. plain doubles as the working
// buffer, so its content means nothing unless the result is Good.
StatusCode ChannelSecurity::openSymmetricChunk(std::string_view header, std::string_view body,
                                               std::string& plain) const {
    auto const& d = *impl;
    BinaryDecoder decoder(body);
    (void)decoder.readUInt32();
    auto const* keys = d.keysOf(decoder.readUInt32());
    if (keys == nullptr) {
        return StatusCodes::BadSecureChannelTokenUnknown;
    }
    // The part of the clear header that lies in body: 8 bytes, channel id and token id, when
    // header is the 8-byte message header.
    std::size_t const prefix = SYMMETRIC_HEADER_SIZE - header.size();
    plain.assign(header);
    plain.append(body);
    std::size_t const secured = plain.size() - SYMMETRIC_HEADER_SIZE;
    if (d.encrypting()) {
        if (secured % AES_BLOCK != 0 || !aesCbc(d.policy->cipher(), keys->serverEncrypting, keys->serverIv, false,
                                                bytes(plain) + SYMMETRIC_HEADER_SIZE, secured)) {
            return StatusCodes::BadSecurityChecksFailed;
        }
    }
    // Without this the lengths computed below would wrap on a short chunk.
    if (secured < SEQUENCE_HEADER_SIZE + HMAC_SIZE) {
        return StatusCodes::BadSecurityChecksFailed;
    }
    std::size_t const signedEnd = plain.size() - HMAC_SIZE;
    std::array<unsigned char, HMAC_SIZE> expected{};
    // Compared in constant time, so that timing doesn't show how many bytes matched.
    if (!hmacSha256(keys->serverSigning, std::string_view(plain).substr(0, signedEnd), expected.data()) ||
        CRYPTO_memcmp(expected.data(), plain.data() + signedEnd, HMAC_SIZE) != 0) {
        return StatusCodes::BadSecurityChecksFailed;
    }
    std::string_view content = std::string_view(plain).substr(SYMMETRIC_HEADER_SIZE, signedEnd - SYMMETRIC_HEADER_SIZE);
    // Only after the HMAC has matched, as it covers the padding too. A chunk that is only signed
    // has none to strip.
    if (d.encrypting() && !stripPadding(content, false)) {
        return StatusCodes::BadSecurityChecksFailed;
    }
    if (content.size() < SEQUENCE_HEADER_SIZE) {
        return StatusCodes::BadSecurityChecksFailed;
    }
    // Channel id and token id, then the plain sequence header and payload.
    std::size_t const contentLength = content.size();
    // content points into plain and is invalid from here on, hence the saved length. For the
    // 160-byte chunk above, 8 bytes go from the front, 8 + 108 stay, and the last 36 (padding,
    // size byte and HMAC) are cut.
    plain.erase(0, header.size());
    plain.erase(prefix + contentLength);
    return StatusCodes::Good;
}

// Signs data outside the chunk format with the same RSA scheme as open chunks. It needs no token,
// so it works before deriveKeys().
StatusCode ChannelSecurity::signWithClientKey(std::string_view data, ByteString& signature) const {
    return rsaSign(impl->clientKey.get(), data, signature) ? StatusCodes::Good : StatusCodes::BadSecurityChecksFailed;
}

// The counterpart for data signed by the server. It reports a status of its own, which sets a bad
// signature here apart from a chunk that failed its checks.
StatusCode ChannelSecurity::verifyServerSignature(std::string_view data, std::string_view signature) const {
    return rsaVerify(impl->serverKey.get(), data, signature) ? StatusCodes::Good
                                                             : StatusCodes::BadApplicationSignatureInvalid;
}

}  // namespace OstrelIot::OpcUa
