#pragma once

#include <filesystem>
#include <string>

namespace OstrelIot::Testing {

enum class KeyKind { EcP256, Rsa2048 };

// Makes a self-signed certificate for the common name and its unencrypted
// key, both PEM files, with the openssl command (a tool independent of the
// code under test). Throws std::runtime_error with openssl's output when it
// fails.
void makeSelfSignedCertificate(std::filesystem::path const& certificate, std::filesystem::path const& key,
                               std::string const& commonName = "localhost", KeyKind kind = KeyKind::EcP256);

}  // namespace OstrelIot::Testing
