#pragma once

#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <string>

namespace OstrelIot::DataLogger {

// The row checksum: proves later that a stored row's time and value were not
// changed. SHA-256, in lower-case hex, of the time as "%FT%T" in UTC with
// milliseconds, a constant of five upper-case letters and the value as text
// (TagValue::toString). Rows written with one constant verify only with the
// same constant, so it is fixed per installation.
class ChecksumHelper {
public:
    static constexpr char const* DEFAULT_CONSTANT = "OSTRL";

    explicit ChecksumHelper(std::string constant = DEFAULT_CONSTANT);

    // Five upper-case ASCII letters.
    static bool isValidConstant(std::string const& constant);

    std::string createChecksum(TimePoint time, TagValue const& value) const;
    // The text the digest is taken of.
    std::string checksumText(TimePoint time, TagValue const& value) const;

private:
    std::string constant;
};

}  // namespace OstrelIot::DataLogger
