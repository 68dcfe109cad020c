/*
 * Makes an RSA key and a self-signed X.509 certificate for this host and writes both as PEM files.
 * generate fills the certificate in memory, signs it last, and hands both texts to
 * writeFilesTogether as one change. The separate write methods replace a single file instead.
 * OpenSSL failures and file system errors while writing surface as std::runtime_error with a fixed
 * text.
 */
#include "ostrel/core/CertificateGenerator.hpp"

#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/core/FileJournal.hpp"

#include <boost/asio/ip/host_name.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <vector>

namespace OstrelIot::CertificateHandling {

namespace fs = std::filesystem;

namespace {

// 18250 days of 86400 seconds, that is 50 years of 365 days.
constexpr long VALID_SECONDS = 1576800000;
constexpr char const* PRODUCT = "HalvexGTI";

[[noreturn]] void fail(char const* text) {
    // OpenSSL queues its errors per thread; emptying the queue keeps these from being taken for
    // the failure of a later call.
    ERR_clear_error();
    throw std::runtime_error(text);
}

// Anything, a dangling link included, counts as present.
bool present(fs::path const& path) { return fs::exists(fs::symlink_status(path)); }

// A bare file name has an empty parent path, and there is no folder to make for it.
void createParentFolder(fs::path const& path) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
}

// The PEM text is made in memory and then written in one go, so that a
// failure never leaves half a key on the disk.
template <class Write>
std::string pemText(BIO_METHOD const* memory, Write write, char const* failure) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(memory), &BIO_free);
    if (!bio || write(bio.get()) != 1) fail(failure);
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied into the string before the BIO is freed
    // on return.
    long const size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void writePem(fs::path const& path, std::string const& pem, std::optional<mode_t> mode, char const* failure) {
    try {
        writeFileAtomically(path, pem, mode);
    } catch (fs::filesystem_error const&) {
        fail(failure);
    }
}

}  // namespace

// If either file is present, this returns without an error and leaves both paths as they are. The
// order of the steps below matters: some extensions are computed from fields set before them, and
// the signature covers them all.
void CertificateGenerator::generate(fs::path const& certificatePath, fs::path const& privateKeyPath,
                                    HashAlgorithm hashAlgorithm) const {
    if (present(privateKeyPath) || present(certificatePath)) return;
    createParentFolder(privateKeyPath);
    createParentFolder(certificatePath);

    auto const key = createPrivateKey();
    std::shared_ptr<X509> certificate(X509_new(), &X509_free);
    if (!certificate) fail("Couldn't create certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    setValidTime(certificate);
    X509_set_pubkey(certificate.get(), key.get());
    setIssuerName(certificate);
    // X.509 versions count from zero: 2 stands for version 3, the one that allows extensions.
    X509_set_version(certificate.get(), 2);

    auto const host = boost::asio::ip::host_name();
    addExtension(certificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, NID_key_usage,
                 "critical,nonRepudiation,digitalSignature,keyEncipherment,keyCertSign,dataEncipherment");
    addExtension(certificate, NID_subject_alt_name, fmt::format("URI:urn:{}:{},DNS:{}", host, PRODUCT, host));
    // OpenSSL computes this identifier from the public key, so X509_set_pubkey must have run
    // before.
    addExtension(certificate, NID_subject_key_identifier, "hash");
    // Copies the key identifier, issuer name and serial number from the issuer, which is this same
    // certificate. All three must be set by now, so this extension comes after the subject key
    // identifier.
    addExtension(certificate, NID_authority_key_identifier, "keyid:always,issuer:always");

    sign(key, certificate, hashAlgorithm);
    // One change of two files: a key without its certificate would stay so
    // for ever, since either file present keeps a pair from being made.
    std::vector<FileInChange> pair{{privateKeyPath, privateKeyText(key), 0600},
                                   {certificatePath, certificateText(certificate)}};
    // The key has to stay the first entry of the pair: the cleansing below goes by its index.
    try {
        writeFilesTogether(pair);
    } catch (fs::filesystem_error const&) {
        OPENSSL_cleanse(pair[0].text.data(), pair[0].text.size());
        fail("Couldn't write private key to file");
    }
    OPENSSL_cleanse(pair[0].text.data(), pair[0].text.size());
}

std::shared_ptr<EVP_PKEY> CertificateGenerator::createPrivateKey() const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    // Must start as null, which makes EVP_PKEY_generate allocate the key; the shared pointer then
    // takes it over.
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) != 1 || EVP_PKEY_generate(context.get(), &key) != 1)
        fail("Couldn't generate private key");
    // OpenSSL's default public exponent is 65537.
    return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free);
}

void CertificateGenerator::setValidTime(std::shared_ptr<X509> const& certificate) const {
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), VALID_SECONDS);
}

// Sets the subject as well as the issuer. X509_get_subject_name returns the certificate's own name
// object, so add changes the certificate in place; the finished name is then copied as the issuer,
// which makes the certificate self-issued. On a host box1, DC is box1 and CN ends in @box1.
void CertificateGenerator::setIssuerName(std::shared_ptr<X509> const& certificate) const {
    auto const host = boost::asio::ip::host_name();
    auto const commonName = fmt::format("{}@{}", PRODUCT, host);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    auto add = [name](char const* field, std::string const& value) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<unsigned char const*>(value.c_str()),
                                   -1, -1, 0);
    };
    add("DC", host);
    add("CN", commonName);
    X509_set_issuer_name(certificate.get(), name);
}

// The value is written in the syntax of OpenSSL's configuration files. The certificate is passed
// as both issuer and subject, since it signs itself.
void CertificateGenerator::addExtension(std::shared_ptr<X509> const& certificate, int nid,
                                        std::string const& value) const {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    std::shared_ptr<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()),
                                              &X509_EXTENSION_free);
    if (!extension) fail("Couldn't add certificate extension");
    // X509_add_ext stores a copy, so the extension made here is still freed by its pointer; -1
    // appends it after those already present.
    X509_add_ext(certificate.get(), extension.get(), -1);
}

void CertificateGenerator::sign(std::shared_ptr<EVP_PKEY> const& key, std::shared_ptr<X509> const& certificate,
                                HashAlgorithm hashAlgorithm) const {
    EVP_MD const* digest = nullptr;
    switch (hashAlgorithm) {
        case HashAlgorithm::Sha256: digest = EVP_sha256(); break;
        case HashAlgorithm::Sha1: digest = EVP_sha1(); break;
        default: return;
    }
    // On success X509_sign returns the size of the signature, not 1, hence the comparison with
    // zero.
    if (X509_sign(certificate.get(), key.get(), digest) <= 0) fail("Couldn't sign certificate");
}

std::string CertificateGenerator::privateKeyText(std::shared_ptr<EVP_PKEY> const& key) const {
    // Memory that is wiped when freed: the key is a secret.
    return pemText(
        BIO_s_secmem(),
        [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
        "Couldn't write private key to file");
}

std::string CertificateGenerator::certificateText(std::shared_ptr<X509> const& certificate) const {
    return pemText(
        BIO_s_mem(), [&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); },
        "Couldn't write certificate to file");
}

// Unlike generate, this replaces a file already at the path, and it doesn't create the parent
// folder. Mode 0600 lets only the owner read and write the key.
void CertificateGenerator::writePrivateKey(std::shared_ptr<EVP_PKEY> const& key, fs::path const& path) const {
    auto pem = privateKeyText(key);
    writePem(path, pem, 0600, "Couldn't write private key to file");
    OPENSSL_cleanse(pem.data(), pem.size());
}

// With no mode given, a replaced file keeps its permissions and a new one gets 0666 less the
// umask.
void CertificateGenerator::writeCertificate(std::shared_ptr<X509> const& certificate, fs::path const& path) const {
    writePem(path, certificateText(certificate), std::nullopt, "Couldn't write certificate to file");
}

}  // namespace OstrelIot::CertificateHandling
