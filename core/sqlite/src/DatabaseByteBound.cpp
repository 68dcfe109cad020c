/*
 * Keeps a SQLite file's rows within a byte bound by telling the caller how much to delete.
 * bytesToFree measures the excess, rowsFor turns it into a row count, and deleted records what was
 * removed. The next bytesToFree compares usage with that record to learn the bytes per row, so the
 * calls must follow this order.
 */
#include "ostrel/sqlite/DatabaseByteBound.hpp"

#include "ostrel/core/DiskReserve.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace OstrelIot {

DatabaseBytes databaseBytes(SQLite::Database& database) {
    auto const pragma = [&database](char const* name) {
        return static_cast<std::uint64_t>(database.execAndGet(std::string("PRAGMA ") + name).getInt64());
    };
    auto const pageSize = pragma("page_size");
    auto const pages = pragma("page_count");
    auto const free = std::min(pragma("freelist_count"), pages);
    return DatabaseBytes{pages * pageSize, (pages - free) * pageSize};
}

DatabaseByteBound::DatabaseByteBound(std::filesystem::path file, std::uint64_t maxBytes, std::string logName,
                                     std::string what, std::string oldest, std::string key, Available available)
    : file(std::move(file)),
      bound(maxBytes),
      logName(std::move(logName)),
      what(std::move(what)),
      oldest(std::move(oldest)),
      key(std::move(key)),
      available(std::move(available)) {}

std::uint64_t DatabaseByteBound::bytesToFree(SQLite::Database& database, Clock::time_point now) {
    auto const bytes = databaseBytes(database);
    lastUsed = bytes.used;
    if (!deletionSeen) {
        deletionSeen = true;
        // Usage falling from 1,000,000 to 900,000 bytes after 100 rows gives 1,000 per row. No
        // drop gives 0, which sends rowsFor to doubling.
        rowBytes = bytes.used < usedAtDeletion && lastRows > 0 ? (usedAtDeletion - bytes.used) / lastRows : 0;
    }
    auto const free = available ? available() : availableDiskBytes(file.parent_path());
    bool const diskShort = !leavesFreeSpaceReserve(free, 0);
    // On a short disk the file may reuse its own pages but not grow: the limit is its present
    // size, at least MIN_BYTES, never above the bound.
    auto const limit = diskShort ? std::min(bound, std::max(bytes.file, MIN_BYTES)) : bound;
    auto const keep = limit - limit / ROOM_SHARE;
    if (bytes.used <= keep) return 0;
    auto const name = file.filename().string();
    if (limit < bound) {
        warn(fmt::format("{}: Making room in {} ({}): the disk holds {} bytes free, less than its reserve of {} MiB, "
                         "so the file keeps to {} bytes (its size, at least {}; its bound is {} bytes, {}) and its "
                         "rows use {} of them; its oldest {} are deleted",
                         logName, what, name, free, FREE_SPACE_RESERVE / (1024 * 1024), limit, MIN_BYTES, bound, key,
                         bytes.used, oldest),
             now);
    } else {
        warn(fmt::format("{}: Making room in {} ({}): its rows use {} bytes, more than {} of its bound of {} bytes "
                         "({}); its oldest {} are deleted",
                         logName, what, name, bytes.used, keep, bound, key, oldest),
             now);
    }
    return bytes.used - keep;
}

std::uint64_t DatabaseByteBound::rowsFor(std::uint64_t bytes, std::uint64_t most) const {
    std::uint64_t rows = FIRST_ROWS;
    if (rowBytes > 0) {
        // Rounds up past the need: 5,000 bytes at 1,000 per row asks for 6 rows.
        rows = bytes / rowBytes + 1;
    } else if (lastRows > 0) {
        // The last deletion freed no measurable space, so ask for twice as many, saturating
        // instead of overflowing.
        rows = lastRows > UINT64_MAX / 2 ? UINT64_MAX : lastRows * 2;
    }
    return std::clamp<std::uint64_t>(rows, 1, std::max<std::uint64_t>(most, 1));
}

void DatabaseByteBound::deleted(std::uint64_t rows) {
    lastRows = rows;
    // The usage before the deletion, as the last bytesToFree measured it.
    usedAtDeletion = lastUsed;
    deletionSeen = false;
}

void DatabaseByteBound::warn(std::string const& line, Clock::time_point now) {
    if (lastWarning && now - *lastWarning < WARNING_PERIOD) return;
    lastWarning = now;
    spdlog::warn(line);
}

}  // namespace OstrelIot
