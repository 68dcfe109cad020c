#pragma once

#include "HeldValueBytes.hpp"
#include "ILoggerDAO.hpp"

#include "ostrel/core/ISQLiteDatabasePathProvider.hpp"
#include "ostrel/sqlite/DatabaseByteBound.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

struct sqlite3;

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace OstrelIot {
class WalCheckpointer;
}  // namespace OstrelIot

namespace OstrelIot::DataLogger {

// The current project's "data-logger" database. The file runs in WAL mode
// and the rows of about a second share one transaction, so a process killed
// at any moment loses at most the rows of its last second, never a committed
// row, and leaves a file that opens cleanly.
class SQLiteLoggerDAO final : public ILoggerDAO {
public:
    // Where the log is copied back into the file: on a thread and connection
    // of its own (the writer never waits for it), or on the writer's
    // connection after the commit that filled it (kept to compare the two).
    enum class Checkpoints { OwnThread, WriterConnection };

    struct Figures {
        std::uint64_t commits = 0;
        Clock::duration longestCommit{};
        std::uint64_t checkpoints = 0;
        Clock::duration longestCheckpoint{};
        // Rows held back while a checkpoint ran or the log started over (see
        // writeValues and commit).
        std::uint64_t heldBackWrites = 0;
        // Rows in the file: counted at their commit, never before.
        std::uint64_t rowsStored = 0;
        // Attempts the database refused (the rows stayed for the next one),
        // and rows given up to the bound on what is held (older values of an
        // element that a newer one replaced).
        std::uint64_t failedAttempts = 0;
        std::uint64_t mergedRows = 0;
        // Retention turns that found the log being started over and left
        // the pass to its next period (see deleteOldValues).
        std::uint64_t retentionTurnsHeld = 0;
    };

    // Rows the database could not take are held for the next attempt up to
    // this many, and up to MAX_HELD_BYTES, which numbers reach first (about
    // 77,000 rows, 0.8 s of a plant of 10,000 elements every 100 ms); beyond it the
    // oldest values of each element give way to its newest, as scans that
    // come late merge. An open group the file takes
    // is committed once it holds more, before it is due.
    static constexpr std::size_t MAX_HELD_ROWS = 250'000;
    // The same in bytes (a text the rows of several loggers share counted
    // once): a text tag's rows may take 256 KiB each, and 250,000 of them
    // would not fit a small board. Past it the same merge or commit. In the
    // service the bound is shared with the batches waiting in the inbox
    // (HeldValueBytes, Beside).
    static constexpr std::size_t MAX_HELD_BYTES = HeldValueBytes::BOUND;

    // What the service holds beside the open group against the same byte
    // bound: where the group tells its bytes, and how many the inbox holds.
    struct Beside {
        std::shared_ptr<HeldValueBytes> held;
        std::function<std::size_t()> waiting;
    };

    // What one reading of points may hold: text values may take 64 KiB
    // each, and a trend of 100,000 of them would be gigabytes; the web
    // server's answer takes at most 8 MiB anyway. Past it the reading is
    // refused (std::length_error), never cut.
    static constexpr std::size_t MAX_READ_BYTES = 16 * 1024 * 1024;

    // The bytes the database may take when the service's setting does not
    // say: logged values come as fast as the loggers scan, and a text's
    // bytes from whoever writes its tag.
    static constexpr std::uint64_t DEFAULT_MAX_DATABASE_BYTES = 1024ull * 1024 * 1024;

    // Opens, creates and migrates the database; a missing project raises its
    // own exception, any other failure "Couldn't create or open database ...".
    // The file keeps within `maxDatabaseBytes` and the disk's free reserve:
    // each group's commit and the retention pass delete the oldest rows of
    // any logger to make room (see deleteOldValues), and the write-ahead log
    // starts over past its share of the bound; `available` gives the disk's
    // free bytes (tests set it; the file system's otherwise).
    explicit SQLiteLoggerDAO(std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider,
                             Checkpoints checkpoints = Checkpoints::OwnThread, std::size_t maxHeldRows = MAX_HELD_ROWS,
                             std::size_t maxHeldBytes = MAX_HELD_BYTES,
                             std::uint64_t maxDatabaseBytes = DEFAULT_MAX_DATABASE_BYTES,
                             DatabaseByteBound::Available available = {}, Beside beside = {});
    // Commits the open group; rows the database still refuses are lost then,
    // with an error line that counts them.
    ~SQLiteLoggerDAO() override;
    SQLiteLoggerDAO(SQLiteLoggerDAO const&) = delete;
    SQLiteLoggerDAO& operator=(SQLiteLoggerDAO const&) = delete;

    void setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) override;
    void writeValues(std::vector<WriteRequest> requests) override;
    void commit() override;
    std::optional<Clock::time_point> commitDue() const override;
    std::vector<bool> alreadyStored(std::vector<WriteRequest const*> const& rows, Clock::duration budget) override;
    void logStop(std::vector<std::string> const& ids, TimePoint time) override;
    void keepAlive() override;
    bool stopRowsLeft() const override { return listSeen && stopsWritten < stopsDue.size(); }
    bool writeStopRows(Clock::duration budget) override;
    std::vector<LoggerPoint> getByTimeSpan(std::string const& id, std::uint32_t loggerId, TimePoint from, TimePoint to,
                                           bool withBoundaries) override;
    GroupedValues getGroupedByTimeStamp(TimePoint from, TimePoint to, std::vector<std::string> const& ids) override;
    GroupedValues getGroupedSlice(TimePoint from, TimePoint to, std::vector<std::string> const& ids,
                                  std::size_t maxTimes) override;
    std::vector<std::string> idsWithValues(TimePoint from, TimePoint to, std::vector<std::string> const& ids) override;
    // The rows past their logger's delete interval, then, while the file
    // must make room (DatabaseByteBound), the oldest rows of any logger, the
    // first stored first.
    bool deleteOldValues(Clock::duration budget) override;
    std::map<std::string, std::uint32_t> getMappedLoggerIds() override;

    SQLite::Database& getDatabase() { return *database; }
    Figures figures() const;

private:
    void createDatabase();
    // One turn of the pass's deletions past the delete intervals; true when
    // rows are left for the next.
    bool deleteExpired(Clock::time_point start, Clock::duration budget);
    // A slice of the element's rows past their loggers' delete intervals
    // and of its stop rows before its oldest value: whether more are left,
    // and whether it deleted any.
    struct Expired {
        bool more = false;
        bool deleted = false;
    };
    Expired expireElement(std::string const& id, TimePoint now);
    bool makeRoom(Clock::time_point start, Clock::duration budget);
    // A turn of makeRoom in the group's transaction before its commit; logs
    // its own failure, false when the transaction is gone with it.
    bool makeRoomForGroup();
    // True while no group is open and the log is being started over: the
    // rows wait and the retention pass ends its turn.
    bool restartHoldsWrites() const;
    // Begins the group's transaction and inserts what it holds; false (and
    // the rows kept) when the database refuses.
    bool openGroup();
    bool insertPending();
    void abandonTransaction(std::exception const& error);
    // Commits and reports a failure instead of raising it: for the readers,
    // who see what the file holds either way.
    void commitForReaders();
    void mergeHeldRows();
    // What the row adds to groupBytes (noting the text it shares), and
    // groupBytes anew from the rows.
    std::size_t admitBytes(WriteRequest const& row);
    void countGroupBytes();
    // The group holds more rows or bytes than it may keep, its bytes
    // together with what the inbox holds.
    bool pastBound() const;
    // Tells the group's bytes to the inbox (Beside).
    void tellGroupBytes();
    void noteLoggers(std::vector<WriteRequest> const& requests);
    bool groupHolds(std::uint32_t loggerId) const;
    static int onWalCommit(void* self, sqlite3* db, char const* name, int pages);
    void mapLoggerIds(std::vector<LoggerDefinition> const& definitions);
    void insertNumbers();
    void rememberRetention(std::vector<LoggerDefinition> const& definitions);
    void saveLoggerTables();
    // Into the caller's transaction: the stop rows a run killed before left
    // to write, and the mark of this run (see ILoggerDAO::keepAlive); false
    // when the mark must wait for the first list. markWritten once it is
    // committed.
    bool writeRunMark(TimePoint aliveUntil, bool stopped);
    void finishStopRows();
    void markWritten();
    static void readPoints(SQLite::Statement& statement, std::vector<LoggerPoint>& points);
    // The loggers (a number, or none for stop rows) that hold rows of the id.
    std::vector<std::optional<std::int64_t>> loggersOf(std::string const& id);

    std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider;
    std::unique_ptr<SQLite::Database> database;
    // Prepared once per start: the insert runs for every row, the three
    // point queries for every trend request.
    std::unique_ptr<SQLite::Statement> insertValue;
    std::unique_ptr<SQLite::Statement> lowerNeighbour;
    std::unique_ptr<SQLite::Statement> span;
    std::unique_ptr<SQLite::Statement> higherNeighbour;
    // The retention rule: the delete interval in days per logger number
    // (loggerRetention), and the statements of the walk, made at its first
    // turn.
    std::map<std::int64_t, std::uint32_t> retentionDays;
    // Whether retentionDays holds the table yet, and the changes the table
    // has not taken yet (none: the logger's interval goes).
    bool retentionRead = false;
    std::map<std::int64_t, std::optional<std::uint32_t>> retentionUnsaved;
    // The numbers of new loggers until the file has taken them (see
    // mapLoggerIds).
    std::map<std::string, std::uint32_t> unsavedNumbers;
    bool retentionSaveFailed = false;
    // The mark of the run before when it ended without its stop rows, until
    // the file holds them: they are due from the first list on, for its
    // elements (stopsDue), those before stopsWritten in the file; no mark of
    // this run replaces it before the last. When the mark was last moved, and
    // whether keepAlive wants it moved.
    std::optional<TimePoint> uncleanEnd;
    bool listSeen = false;
    std::vector<std::string> stopsDue;
    std::size_t stopsWritten = 0;
    bool stopRowsFailed = false;
    std::optional<Clock::time_point> lastMark;
    bool markWanted = false;
    std::unique_ptr<SQLite::Statement> firstElement;
    std::unique_ptr<SQLite::Statement> nextElement;
    std::unique_ptr<SQLite::Statement> expireRows;
    std::unique_ptr<SQLite::Statement> oldestRow;
    std::unique_ptr<SQLite::Statement> expireStops;
    // Where the walk goes on at its next turn (after that element), and how
    // many rows a slice deletes (adapted so that a slice takes a fraction of
    // a turn).
    bool retentionStarted = false;
    std::optional<std::string> retentionAfter;
    std::int64_t retentionSlice = 1000;
    // The pass is making room: its turns go on with that until there is.
    bool makingRoom = false;
    std::int64_t roomSlice = 1000;
    std::unique_ptr<SQLite::Statement> deleteOldest;
    std::unique_ptr<SQLite::Statement> runMark;
    // Whether a row is stored already, and the loggers of an element: made
    // at their first use.
    std::unique_ptr<SQLite::Statement> sameRow;
    std::unique_ptr<SQLite::Statement> anyStopRow;
    std::unique_ptr<SQLite::Statement> nextLogger;
    std::unique_ptr<DatabaseByteBound> bound;

    Checkpoints checkpointMode;
    std::unique_ptr<WalCheckpointer> checkpointer;
    // The open group: its rows in memory until they are committed (SQLite
    // takes back the whole transaction on a full disk or an I/O error), the
    // first inserted of them also in the transaction on the connection, the
    // others held back while a checkpoint runs or until the next attempt
    // after a failure; since when, and of which loggers.
    bool inTransaction = false;
    std::vector<WriteRequest> groupRows;
    std::size_t inserted = 0;
    std::size_t maxHeldRows;
    // What groupRows holds in bytes (admitBytes), and may hold; the texts
    // its rows share, each counted once.
    std::size_t groupBytes = 0;
    std::size_t maxHeldBytes;
    Beside beside;
    std::unordered_set<TagFieldValue const*> groupTexts;
    std::uint64_t maxDatabaseBytes;
    std::optional<Clock::time_point> groupOpened;
    // After a failure the next attempt waits a little: a full disk would
    // otherwise cost an attempt at every scan. A commit held while the log
    // starts over is tried again shortly.
    std::optional<Clock::time_point> retryAt;
    std::optional<Clock::time_point> lastFailureLog;
    std::optional<Clock::time_point> lastMergeLog;
    std::uint64_t unreportedFailures = 0;
    std::uint64_t unreportedMerged = 0;
    std::vector<std::uint32_t> groupLoggers;
    Figures figuresSoFar;
};

}  // namespace OstrelIot::DataLogger
