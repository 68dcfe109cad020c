#pragma once

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace OstrelIot {

// What a database file takes: all its pages, and those of them its rows use
// (the others are free, and SQLite takes them again before it grows the
// file).
struct DatabaseBytes {
    std::uint64_t file = 0;
    std::uint64_t used = 0;
};

// The pages of the connection's main database, as its transaction sees them.
DatabaseBytes databaseBytes(SQLite::Database& database);

// The bound of a database that keeps the newest of what comes in (the alert
// log, the logged values): new rows are never refused, since they matter
// most; the database's retention pass asks here, at each of its turns and
// never per row, whether its oldest rows must go to make room. They must
// once the rows use more than all but the last ROOM_SHARE-th of the bound,
// which is kept free for what comes until the next pass, so that the file
// stays within the bound. Once the disk holds less than FREE_SPACE_RESERVE
// the file itself is the bound, but never less than MIN_BYTES: it no longer
// grows past its size, and the other databases of the program keep their
// room. The pass deletes as many of its oldest
// rows at a time as the bytes to free take (rowsFor), and looks again.
// Rows are deleted, the file is never
// vacuumed (that would rewrite it whole on the loop): its free pages take
// the new rows.
class DatabaseByteBound {
public:
    using Clock = std::chrono::steady_clock;
    // The disk's free bytes; without it, what the file system holding the
    // file says.
    using Available = std::function<std::uint64_t()>;
    static constexpr std::uint64_t ROOM_SHARE = 8;
    // The least bound, of a setting and of a file on a disk short of its
    // reserve: below it the rows hardly have room beside the file's own
    // pages (its schema, the upper pages of its indexes). A new file of a few
    // pages kept to its size gave up every row it took, for as long as the
    // disk stayed short, and a file a full disk met while small gave up its
    // whole history.
    static constexpr std::uint64_t MIN_BYTES = 1024 * 1024;
    // A pass that makes room says so at most this often.
    static constexpr std::chrono::minutes WARNING_PERIOD{1};

    // `logName` starts the warning line ("alert-notifier"); `what` names the
    // database in it ("the alert log") and `oldest` what goes ("ended
    // alerts"); `key` is the setting that gave `maxBytes`.
    DatabaseByteBound(std::filesystem::path file, std::uint64_t maxBytes, std::string logName, std::string what,
                      std::string oldest, std::string key, Available available = {});

    // The bytes the rows must give up now, 0 when they keep within the
    // bound; a warning line names the database, its bytes and its bound, at
    // most once per WARNING_PERIOD.
    std::uint64_t bytesToFree(SQLite::Database& database, Clock::time_point now = Clock::now());
    // How many of the oldest rows the next deletion takes to free `bytes`
    // (one at least, `most` at most): as many as the deletions before freed
    // per row; at first FIRST_ROWS, and twice the last count while the last
    // deletion freed no whole page (or new rows took its room at once).
    // Rows differ in size (a logged text may take 64 KiB): a count of rows
    // alone would delete a database of long texts whole.
    std::uint64_t rowsFor(std::uint64_t bytes, std::uint64_t most) const;
    // A deletion of the oldest rows took `rows` of them; the next
    // bytesToFree sees what that freed.
    void deleted(std::uint64_t rows);

    static constexpr std::uint64_t FIRST_ROWS = 16;

    std::uint64_t maxBytes() const { return bound; }

private:
    void warn(std::string const& line, Clock::time_point now);

    std::filesystem::path file;
    std::uint64_t bound;
    std::string logName;
    std::string what;
    std::string oldest;
    std::string key;
    Available available;
    std::optional<Clock::time_point> lastWarning;
    // The rows' bytes at the last look, and what the last deletion freed.
    std::uint64_t lastUsed = 0;
    std::uint64_t usedAtDeletion = 0;
    std::uint64_t lastRows = 0;
    bool deletionSeen = true;
    // Bytes per deleted row, 0 while unknown.
    std::uint64_t rowBytes = 0;
};

}  // namespace OstrelIot
