#pragma once

#include <string>
#include <string_view>

namespace OstrelIot {

// The SHA-256 digest of the text's bytes as 64 lower-case hexadecimal
// digits: the checksum stored with logged values and with records.
std::string sha256Hex(std::string_view text);

}  // namespace OstrelIot
