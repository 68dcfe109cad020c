#include "ChecksumHelper.hpp"

#include "ostrel/core/BasicTimePointHelper.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <utility>

namespace OstrelIot::DataLogger {

ChecksumHelper::ChecksumHelper(std::string constant) : constant_(std::move(constant)) {}

bool ChecksumHelper::isValidConstant(std::string const& constant) {
    return constant.size() == 5 &&
           std::all_of(constant.begin(), constant.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string ChecksumHelper::checksumText(TimePoint time, TagValue const& value) const {
    return fmt::format("{}{}{}", BasicTimePointHelper::toIsoText(time), constant_, value.toString());
}

std::string ChecksumHelper::createChecksum(TimePoint time, TagValue const& value) const {
    auto const text = checksumText(time, value);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(text.data()), text.size(), digest);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex(2 * SHA256_DIGEST_LENGTH, '0');
    for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        hex[2 * i] = HEX[digest[i] >> 4];
        hex[2 * i + 1] = HEX[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace OstrelIot::DataLogger
