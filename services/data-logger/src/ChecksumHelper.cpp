/*
 * Turns a row's time and value into one text around the held constant and hashes it; reading a row
 * repeats this and compares the digests.
 */
#include "ChecksumHelper.hpp"

#include "ostrel/core/BasicTimePointHelper.hpp"
#include "ostrel/core/HexDigest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace OstrelIot::DataLogger {

ChecksumHelper::ChecksumHelper(std::string constant) : constant(std::move(constant)) {}

bool ChecksumHelper::isValidConstant(std::string const& constant) {
    // Plain range comparison keeps the locale out of it: "OSTRL" passes, "Ostrl" and "OSTR" fail.
    return constant.size() == 5 &&
           std::all_of(constant.begin(), constant.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string ChecksumHelper::checksumText(TimePoint time, TagValue const& value) const {
    // Joined without separators; changing the order or either text form makes checksums already
    // stored mismatch on reading.
    return fmt::format("{}{}{}", BasicTimePointHelper::toIsoText(time), constant, value.toString());
}

std::string ChecksumHelper::createChecksum(TimePoint time, TagValue const& value) const {
    return sha256Hex(checksumText(time, value));
}

}  // namespace OstrelIot::DataLogger
