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

    // The system password digest as the global configuration keeps it: the
    // SHA-256 text of the password followed by a fixed salt. The salt is part
    // of the stored format (the factory digest and every changed one rely on
    // it), so it is not a setting.
    static std::string saltAndHashPassword(std::string const& password);
};

}  // namespace OstrelIot
