/*
 * Makes two X.509 identities with OpenSSL on the first request and returns references to them from
 * then on. Number 0 serves as the client and number 1 as the server of the test channel. Keys are
 * new in each process, so certificates and signatures differ between runs.
 */
#include "TestIdentity.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <stdexcept>
#include <string>

namespace OstrelIot::OpcUa::Fuzzing {

namespace {

TestIdentity makeIdentity(int which) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* certificate = X509_new();
    if (key == nullptr || certificate == nullptr) {
        throw std::runtime_error("cannot make a test key");
    }
    // The version field counts from zero: 2 means v3, which extensions require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), which + 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400L * 365);
    X509_set_pubkey(certificate, key);
    std::string const name = "test-" + std::to_string(which);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<unsigned char const*>(name.c_str()), -1, -1, 0);
    // Issuer equals subject in a self-signed certificate, so the subject must be complete first.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    std::string const uri = "URI:urn:ostrel:" + name;
    if (X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, uri.c_str())) {
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signed last, because the signature covers every field set above.
    X509_sign(certificate, key, EVP_sha256());
    TestIdentity identity;
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    identity.certificate.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(length, 0)));
    OPENSSL_free(der);
    // With a null pointer i2d allocates the buffer itself; otherwise it would write into the freed
    // one.
    der = nullptr;
    length = i2d_PrivateKey(key, &der);
    identity.privateKey.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(length, 0)));
    OPENSSL_free(der);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

}  // namespace

TestIdentity const& testIdentity(int which) {
    static std::array<TestIdentity, 2> const identities{makeIdentity(0), makeIdentity(1)};
    // An index other than 0 or 1 throws std::out_of_range.
    return identities.at(static_cast<std::size_t>(which));
}

}  // namespace OstrelIot::OpcUa::Fuzzing
