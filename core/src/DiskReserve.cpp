/*
 * Returns the bytes available to an unprivileged process; a failed query gives UINT64_MAX, the
 * largest possible value.
 */
#include "ostrel/core/DiskReserve.hpp"

#include <cstdint>
#include <system_error>

namespace OstrelIot {

std::uint64_t availableDiskBytes(std::filesystem::path const& where) {
    std::error_code error;
    auto const space = std::filesystem::space(where, error);
    if (error) return UINT64_MAX;
    return space.available;
}

}  // namespace OstrelIot
