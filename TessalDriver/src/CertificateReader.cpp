/*
 * Turns a folder of certificate files into PEM texts, each with a name and its file name. Both PEM
 * and DER input end up as PEM, and a file counts only if OpenSSL can parse a certificate from it.
 * The two readers report trouble by throwing through a shared helper, and the folder scan catches
 * this per file, so one bad file is logged and left out while the rest are still returned. Nothing
 * is cached: a lookup by name scans and parses the folder again.
 */
#include "ostrel/driver/CertificateReader.hpp"

#include "ostrel/core/CertificateUtil.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/Util.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace OstrelIot {

namespace {

using CertificateHandling::Util::createSaveDeleteUniquePtr;

// OpenSSL keeps its errors in a queue per thread; emptying it here keeps a failed parse from
// showing up in a later, unrelated OpenSSL call on the same thread.
[[noreturn]] void fail(char const* text) {
    ERR_clear_error();
    throw std::runtime_error(text);
}

std::string lowerAscii(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which the bytes of non-ASCII UTF-8 text can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A certificate never needs a password; without this callback OpenSSL would
// prompt on the terminal.
int noPassword(char*, int, int, void*) { return 0; }

bool parsesAsPEMCertificate(std::string const& text) {
    // The BIO reads straight from the text without copying it, so the text must outlive it.
    auto bio = createSaveDeleteUniquePtr<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    if (!bio) return false;
    auto certificate =
        createSaveDeleteUniquePtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr), &X509_free);
    ERR_clear_error();
    return certificate != nullptr;
}

}  // namespace

std::vector<PEMCertificateInformation> CertificateReader::readCertificates(std::filesystem::path const& folder) {
    std::vector<PEMCertificateInformation> certificates;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return certificates;
    for (auto const& entry : std::filesystem::directory_iterator(folder, error)) {
        auto const& path = entry.path();
        if (!path.has_extension()) continue;
        auto const fileName = Util::pathToUtf8String(path.filename());
        try {
            // Comes before the readers, as readPEMCertificate loads the whole file whatever its
            // length.
            requireFileWithin(path, ProjectFileBounds::MAX_CERTIFICATE_FILE_BYTES);
            // The extension alone picks the reader: "a.PEM" is read as PEM, "a.crt" as DER.
            auto pem = lowerAscii(Util::pathToUtf8String(path.extension())) == ".pem" ? readPEMCertificate(path)
                                                                                      : readDERCertificate(path);
            // The name is the file name without its last extension: "plant.v2.pem" is listed as
            // "plant.v2".
            certificates.push_back(PEMCertificateInformation{Util::pathToUtf8String(path.stem()), std::move(pem),
                                                             PEMCertificateDetails{fileName, {}}});
        } catch (std::exception const& e) {
            spdlog::error("{}: Error reading file {}: {}", driverName, fileName, e.what());
        }
    }
    return certificates;
}

std::optional<std::string> CertificateReader::getCertificateFileNameByName(std::filesystem::path const& folder,
                                                                           std::string const& name) {
    auto const wanted = lowerAscii(name);
    for (auto const& certificate : readCertificates(folder)) {
        // Case is ignored, and only files that parsed can match. If two share a name, such as
        // "a.pem" and "a.der", directory order decides.
        if (lowerAscii(certificate.name) == wanted) return certificate.details->fileName;
    }
    return std::nullopt;
}

bool CertificateReader::validatePEM(std::string const& text) { return parsesAsPEMCertificate(text); }

std::string CertificateReader::readPEMCertificate(std::filesystem::path const& file) const {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("Couldn't open PEM certificate file");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!parsesAsPEMCertificate(text)) fail("Couldn't read file as PEM certificate");
    return text;
}

std::string CertificateReader::readDERCertificate(std::filesystem::path const& file) const {
    auto handle = CertificateHandling::Util::createSaveDeleteFilePtr(file);
    if (!handle) fail("Couldn't open DER certificate file");
    auto certificate = createSaveDeleteUniquePtr<X509>(d2i_X509_fp(handle.get(), nullptr), &X509_free);
    if (!certificate) fail("Couldn't read file as DER certificate");
    auto memory = createSaveDeleteUniquePtr<BIO>(BIO_new(BIO_s_mem()), &BIO_free);
    if (!memory || PEM_write_bio_X509(memory.get(), certificate.get()) != 1) {
        fail("Couldn't convert DER certificate to PEM format");
    }
    char* data = nullptr;
    auto const length = BIO_get_mem_data(memory.get(), &data);
    // The bytes belong to the BIO and carry no terminator, so they are copied by length before it
    // is freed.
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace OstrelIot
