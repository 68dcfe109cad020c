#pragma once

#include "ostrel/driver/TagValue.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace OstrelIot::DriverBrimsetStudio {

// The PLC's value layouts by type code: little-endian at the start of a
// 256-byte buffer; 22 a zero-terminated byte text, 23 a zero-terminated
// UTF-16 text.
class ValueConverter {
public:
    static constexpr std::size_t BUFFER_SIZE = 256;
    using Buffer = std::array<unsigned char, BUFFER_SIZE>;

    static std::set<std::int32_t> const SUPPORTED_DATA_TYPES;

    // The bytes to write; a value of the wrong kind or an unsupported code
    // fails with a runtime error.
    static std::vector<unsigned char> toBuffer(::TagValue const& value, std::int32_t type);
    // The integer types, which toBuffer takes rounded.
    static bool isWholeNumberType(std::int32_t type) {
        return (type >= 2 && type <= 9) || type == 12 || type == 13 || type == 14;
    }
    // REAL, which toBuffer takes as the nearest float.
    static bool isFloatType(std::int32_t type) { return type == 10; }
    static ::TagValue fromBuffer(Buffer const& buffer, std::int32_t type);
    // Without kind when the units are no valid UTF-16.
    static ::TagValue wstringBufferToString(Buffer const& buffer);
};

}  // namespace OstrelIot::DriverBrimsetStudio
