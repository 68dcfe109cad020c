#pragma once

#include <string>
#include <string_view>

namespace OstrelIot {

// The SHA-256 digest of the text's bytes as 64 lower-case hexadecimal
// digits: the checksum stored with logged values and with records.
std::string sha256Hex(std::string_view text);

// Bytes as lower-case hexadecimal digits, two per byte.
std::string hexOf(std::string_view bytes);

// The HMAC-SHA256 of the message under the key: 32 raw bytes, or nothing
// should the library fail.
std::string hmacSha256(std::string_view key, std::string_view message);

}  // namespace OstrelIot
