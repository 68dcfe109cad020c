/*
 * Compares with CRYPTO_memcmp, whose time depends on length, not content; unequal lengths return
 * early.
 */
#include "ostrel/core/ConstantTime.hpp"

#include <openssl/crypto.h>

namespace OstrelIot {

bool equalInConstantTime(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace OstrelIot
