#pragma once

#include <string>

namespace OstrelIot {

// 0 selects SHA-256; any other value SHA-1.
enum class Base64HasherType : int {
    Sha256 = 0,
    Sha1 = 1,
};

class Base64Hasher {
public:
    // The standard Base64 text (padded, no line breaks) of the digest of the
    // text's bytes: 44 characters for SHA-256, 28 for SHA-1.
    static std::string hash(std::string const& text, Base64HasherType type);
};

}  // namespace OstrelIot
