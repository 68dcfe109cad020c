/*
 * Loads certificates and private keys from disk as DER bytes and extracts an identifying name from
 * a certificate. A .pem file is parsed by OpenSSL and encoded again as DER, while other files are
 * returned as they are. The file readers check the size limit before they open a file. Failures
 * found here go through fail, which empties OpenSSL's error queue and throws a runtime_error.
 */
#include "ostrel/core/EncryptionFileReader.hpp"

#include "ostrel/core/CertificateUtil.hpp"
#include "ostrel/core/JsonFileWithin.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace OstrelIot::CertificateHandling {

namespace {

[[noreturn]] void fail(char const* text) {
    // The error queue belongs to the thread and outlives this call, so entries left in it could be
    // taken for the failure of a later OpenSSL operation.
    ERR_clear_error();
    throw std::runtime_error(text);
}

// Without a callback OpenSSL would prompt on the terminal for the password of
// an encrypted key, which blocks a service for ever.
int noPassword(char*, int, int, void*) { return 0; }

// The library sizes the DER form itself, so keys and certificates of any
// length are read whole.
template <class T, class Encode>
std::vector<std::uint8_t> toDer(T* object, Encode encode, char const* failure) {
    // A null pointer tells OpenSSL to allocate the buffer, which must then be freed here.
    unsigned char* der = nullptr;
    int const length = encode(object, &der);
    if (length <= 0 || der == nullptr) fail(failure);
    std::vector<std::uint8_t> bytes(der, der + length);
    // The buffer may hold a private key, so it is wiped before it is released.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return bytes;
}

// The path comes with a driver's connection settings: a file of another
// kind would be read whole, or searched for its PEM lines to its end.
void requireReadable(std::filesystem::path const& path) {
    // Only a length_error is turned into a runtime_error; other exceptions pass through unchanged.
    try {
        requireFileWithin(path, ProjectFileBounds::MAX_CERTIFICATE_FILE_BYTES);
    } catch (std::length_error const& refused) {
        fail(refused.what());
    }
}

}  // namespace

std::vector<std::uint8_t> EncryptionFileReader::readFile(std::filesystem::path const& path,
                                                         EncryptionFileReaderType type) const {
    // The extension is compared exactly, so "key.PEM" is read as DER. The type matters only for
    // .pem files.
    if (path.extension() == ".pem") {
        return type == EncryptionFileReaderType::Certificate ? readPEMCertificate(path) : readPEMPrivateKey(path);
    }
    return readDERFile(path);
}

// The bytes are not parsed, so malformed content shows up only when they are used.
std::vector<std::uint8_t> EncryptionFileReader::readDERFile(std::filesystem::path const& path) const {
    requireReadable(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("Couldn't open DER file");
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> EncryptionFileReader::readPEMCertificate(std::filesystem::path const& path) const {
    requireReadable(path);
    auto file = Util::createSaveDeleteFilePtr(path);
    if (!file) fail("Couldn't open PEM certificate file");
    auto certificate =
        Util::createSaveDeleteUniquePtr<X509>(PEM_read_X509(file.get(), nullptr, noPassword, nullptr), &X509_free);
    if (!certificate) fail("Couldn't read PEM certificate");
    return toDer(certificate.get(), &i2d_X509, "Couldn't convert PEM certificate to DER");
}

std::vector<std::uint8_t> EncryptionFileReader::readPEMPrivateKey(std::filesystem::path const& path) const {
    requireReadable(path);
    auto file = Util::createSaveDeleteFilePtr(path);
    if (!file) fail("Couldn't open PEM private key file");
    // An encrypted key fails here, because noPassword supplies an empty password.
    auto key = Util::createSaveDeleteUniquePtr<EVP_PKEY>(PEM_read_PrivateKey(file.get(), nullptr, noPassword, nullptr),
                                                         &EVP_PKEY_free);
    if (!key) fail("Couldn't read PEM private key");
    return toDer(key.get(), &i2d_PrivateKey, "Couldn't convert PEM private key to DER");
}

// Prefers the first URI among the subject alternative names and otherwise returns the subject as
// one line, such as "/C=DE/CN=station".
std::string EncryptionFileReader::getSubjectAltNameOrName(std::vector<std::uint8_t> const& derCertificate) const {
    // d2i_X509 moves the pointer it is given past the parsed data, so it gets a separate cursor.
    unsigned char const* cursor = derCertificate.data();
    auto certificate = Util::createSaveDeleteUniquePtr<X509>(
        d2i_X509(nullptr, &cursor, static_cast<long>(derCertificate.size())), &X509_free);
    if (!certificate) fail("Invalid Certificate");

    auto names = Util::createSaveDeleteUniquePtr<GENERAL_NAMES>(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr)),
        &GENERAL_NAMES_free);
    // A missing or unreadable extension is no failure here, so its errors are dropped before the
    // subject is used.
    ERR_clear_error();
    if (names) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
            GENERAL_NAME const* name = sk_GENERAL_NAME_value(names.get(), i);
            if (name->type != GEN_URI) continue;
            ASN1_IA5STRING const* uri = name->d.uniformResourceIdentifier;
            // The length is passed explicitly, so the copy does not depend on a terminating zero.
            return std::string(reinterpret_cast<char const*>(ASN1_STRING_get0_data(uri)),
                               static_cast<std::size_t>(ASN1_STRING_length(uri)));
        }
    }
    char subject[2048] = {};
    // OpenSSL cuts a longer subject to fit the buffer and terminates it.
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), subject, sizeof subject);
    return subject;
}

}  // namespace OstrelIot::CertificateHandling
