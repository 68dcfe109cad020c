/*
 * Makes a self-signed certificate and its key by running openssl through a shell command, and
 * throws when that fails.
 */
#include "ostrel/testing/TestCertificate.hpp"

#include "ostrel/testing/Command.hpp"

#include <stdexcept>

namespace OstrelIot::Testing {

void makeSelfSignedCertificate(std::filesystem::path const& certificate, std::filesystem::path const& key,
                               std::string const& commonName, KeyKind kind) {
    std::string const newKey = kind == KeyKind::Rsa2048 ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:prime256v1";
    // -nodes leaves the key unencrypted, so openssl asks for no passphrase; 2>&1 brings its error
    // text into made.output for the exception.
    auto const made =
        runCommand("openssl req -x509 -newkey " + newKey + " -nodes -days 2 -subj " + shellQuote("/CN=" + commonName) +
                   " -keyout " + shellQuote(key.string()) + " -out " + shellQuote(certificate.string()) + " 2>&1");
    if (made.exitCode != 0) {
        throw std::runtime_error("openssl could not make a test certificate: " + made.output);
    }
}

}  // namespace OstrelIot::Testing
