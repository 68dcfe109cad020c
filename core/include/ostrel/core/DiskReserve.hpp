#pragma once

#include <cstdint>
#include <filesystem>

namespace OstrelIot {

// Free space every write a client asks for (a project upload, a record) must
// leave on its disk. A device whose disk a client filled would lose logged
// values, alerts and the writes of its own runtime files.
inline constexpr std::uint64_t FREE_SPACE_RESERVE = 64 * 1024 * 1024;

// Bytes the file system holding `where` (a file or a folder that exists) can
// still take; UINT64_MAX where it cannot tell: writing then will.
std::uint64_t availableDiskBytes(std::filesystem::path const& where);

// Whether writing `bytes` onto a disk with `available` bytes free leaves
// FREE_SPACE_RESERVE free.
constexpr bool leavesFreeSpaceReserve(std::uint64_t available, std::uint64_t bytes) {
    return bytes <= available && available - bytes >= FREE_SPACE_RESERVE;
}

}  // namespace OstrelIot
