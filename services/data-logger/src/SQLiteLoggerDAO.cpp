#include "SQLiteLoggerDAO.hpp"

#include "LoggerWriter.hpp"

#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/LoopDiskTurn.hpp"
#include "ostrel/sqlite/Database.hpp"
#include "ostrel/sqlite/StatementUse.hpp"
#include "ostrel/sqlite/TagValueBinding.hpp"
#include "ostrel/sqlite/WalCheckpointer.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace OstrelIot::DataLogger {

namespace {

// Rows stored before rows named their logger; every logger reads them.
constexpr int ANY_LOGGER = -1;

// On the writer's connection the log is copied back once a commit leaves this
// many pages in it (SQLite's own default). The checkpoint thread copies it
// after every commit instead: its sync of the log is what keeps a group
// across a power cut, and it costs the writer nothing.
constexpr int CHECKPOINT_AFTER_PAGES = 1000;

// The write-ahead log may take this share of the database's bound before
// the checkpoint thread starts it over: half of the room the bound keeps
// free (DatabaseByteBound::ROOM_SHARE).
constexpr std::uint64_t LOG_SHARE = DatabaseByteBound::ROOM_SHARE * 2;

// The pages a group changes stay in the cache until its commit: about one
// leaf of the element index per logged element (4 KB each, 40 MB for 10,000
// elements) and the table's newest pages. A cache that holds them lets SQLite
// write each page once per group instead of spilling it into the log and
// writing it again; SQLite takes the memory only as far as the pages need.
// Trend queries and exports read through the same connection and fill it
// as well, so it stays at 16 MB: with 64 MB the largest trends and exports
// grew the program by more than 100 MB.
constexpr int CACHE_KIB = 16 * 1024;

// The retention pass deletes in slices of this many rows at first; the size
// follows what a slice costs, so that one turn stays within its budget on a
// file of any size.
constexpr std::int64_t FIRST_RETENTION_SLICE = 1000;
constexpr std::int64_t LARGEST_RETENTION_SLICE = 100'000;

// What the room after a commit may take of the loop: as much as a turn of
// the retention pass.
constexpr auto ROOM_TURN = LOOP_DISK_TURN * 3 / 4;

// A turn of alreadyStored answers at least this many rows whatever its
// budget, well within it on an idle machine: a writer of a few elements is
// answered at its first scan.
constexpr std::size_t LOOK_UPS_PER_TURN = 64;

// While the checkpoint thread starts the log over, a commit that is due
// looks again this often: the restart takes about one checkpoint.
constexpr auto RESTART_RETRY = std::chrono::milliseconds(10);

// How long the logger's connection waits for a lock another connection
// holds: not at all (see createDatabase).
constexpr std::chrono::milliseconds LOGGER_BUSY_TIMEOUT{0};

// After the database refused the group's rows, the next attempt waits this
// long (unless something must read or change the file), and repeated
// failures and merges are reported at most this often.
constexpr auto RETRY_AFTER = std::chrono::seconds(1);
constexpr auto REPORT_INTERVAL = std::chrono::minutes(1);

std::int64_t toDb(TimePoint time) { return time.time_since_epoch().count(); }
TimePoint systemNow() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}
TimePoint fromDb(std::int64_t milliseconds) { return TimePoint{std::chrono::milliseconds{milliseconds}}; }

// NULL (a stop row, or a value that was not set) is no value, never a 0.
TagValue convertValue(SQLite::Column const& column) {
    if (column.isNull()) return {};
    if (column.isText()) return TagValue{column.getString()};
    return TagValue{column.getDouble()};
}

std::size_t textBytes(TagValue const& value) { return value.isText() ? std::get<std::string>(value.value).size() : 0; }

// A point as a reading holds it.
std::size_t pointBytes(LoggerPoint const& point) {
    return sizeof(LoggerPoint) + textBytes(point.value) + point.checksum.size();
}

}  // namespace

SQLiteLoggerDAO::SQLiteLoggerDAO(std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider, Checkpoints checkpoints,
                                 std::size_t maxHeldRows, std::size_t maxHeldBytes, std::uint64_t maxDatabaseBytes,
                                 DatabaseByteBound::Available available, Beside beside)
    : pathProvider(std::move(pathProvider)),
      checkpointMode(checkpoints),
      maxHeldRows(maxHeldRows),
      maxHeldBytes(maxHeldBytes),
      beside(std::move(beside)),
      maxDatabaseBytes(maxDatabaseBytes) {
    createDatabase();
    bound = std::make_unique<DatabaseByteBound>(this->pathProvider->getDatabasePath("data-logger"), maxDatabaseBytes,
                                                "data-logger", "the logged values", "rows", "maxDatabaseBytes",
                                                std::move(available));
    spdlog::info("data-logger: initialized database connection");
}

SQLiteLoggerDAO::~SQLiteLoggerDAO() {
    try {
        // As at logStop: the last commit meets no lock of the checkpointer,
        // and comes after the stop rows of the run before.
        finishStopRows();
        if (checkpointer) checkpointer->awaitIdle();
        commit();
    } catch (std::exception const& error) {
        spdlog::error("data-logger: Couldn't write into database: {}; {} rows are lost", error.what(),
                      groupRows.size());
    }
    checkpointer.reset();
    groupBytes = 0;
    tellGroupBytes();
}

void SQLiteLoggerDAO::createDatabase() {
    auto const path = pathProvider->getDatabasePath("data-logger");
    try {
        // WAL, no per-call mutex: the settings of every database of ours
        // (openSQLiteDatabase says why). No busy wait for another program's
        // lock (the checkpointer's own lasts an instant, and the writer waits
        // for it a few milliseconds at most, see WalCheckpointer): a scan, a
        // commit, a trend or a retention slice that finds the file locked
        // fails at once and the loop goes on; the rows stay in memory and the
        // next attempt comes a second later. Commits are not synced on the
        // loop: nobody is told a row is stored, and the checkpointer, which
        // starts after every commit, syncs the log on its own thread; a power
        // cut loses the groups committed since its last sync.
        database =
            std::make_unique<SQLite::Database>(openSQLiteDatabase(path, LOGGER_BUSY_TIMEOUT, CommitSync::AtCheckpoint));
        database->exec(fmt::format("PRAGMA cache_size=-{}", CACHE_KIB));
        // A deleted row's pages are taken again as they are, not first
        // overwritten with zeros (the default of some builds of SQLite): the
        // rows that make room would write the log as full as the new ones.
        database->exec("PRAGMA secure_delete=FAST");
        database->exec(
            "CREATE TABLE IF NOT EXISTS loggerValues(id TEXT, value, dateTime INTEGER, checksum TEXT); CREATE TABLE "
            "IF NOT EXISTS loggerIds(id TEXT PRIMARY KEY); ");
        // Databases made before rows named their logger get the column, with
        // -1 ("any logger") in the old rows; opening again changes nothing.
        SQLite::Transaction migration(*database);
        if (database->execAndGet("SELECT COUNT(*) FROM pragma_table_info('loggerValues') WHERE name='loggerId'")
                .getInt() == 0) {
            database->exec("ALTER TABLE loggerValues ADD loggerId INTEGER;");
            database->exec(fmt::format("UPDATE loggerValues SET loggerId = {} WHERE loggerId IS NULL", ANY_LOGGER));
        }
        database->exec("CREATE INDEX IF NOT EXISTS logger_id_idx ON loggerValues(id, loggerId, dateTime);");
        // The delete interval each logger had when it last ran: its rows keep
        // it once it is removed or left out, or no longer logs an element.
        database->exec(
            "CREATE TABLE IF NOT EXISTS loggerRetention(loggerId INTEGER PRIMARY KEY, days INTEGER NOT NULL);");
        // Until when the log last ran, and whether it ended with its stop
        // rows (see ILoggerDAO::keepAlive). Readers of the values never look
        // at it; a file without it ran last in a version that had none.
        database->exec(
            "CREATE TABLE IF NOT EXISTS loggerRun(id INTEGER PRIMARY KEY CHECK (id = 1), aliveUntil INTEGER NOT NULL, "
            "stopped INTEGER NOT NULL);");
        {
            SQLite::Statement mark(*database, "SELECT aliveUntil, stopped FROM loggerRun WHERE id = 1");
            if (mark.executeStep() && mark.getColumn(1).getInt64() == 0) {
                uncleanEnd = fromDb(mark.getColumn(0).getInt64());
            }
        }
        migration.commit();
        // Either replaces SQLite's own checkpoint after a commit, which would
        // copy and sync on the writer's thread.
        if (checkpointMode == Checkpoints::OwnThread) {
            // The log starts over once it holds its share of the bound
            // (LOG_SHARE), whatever pace the rows come at.
            auto const pageBytes = static_cast<std::uint64_t>(database->execAndGet("PRAGMA page_size").getInt64());
            // Never below SQLite's own checkpoint size: a small bound would
            // otherwise hold the writer off at every commit.
            auto const restartPages = std::clamp<std::uint64_t>(
                maxDatabaseBytes / LOG_SHARE / pageBytes, CHECKPOINT_AFTER_PAGES, std::numeric_limits<int>::max());
            checkpointer =
                std::make_unique<WalCheckpointer>(path, *database, "data-logger", 0, static_cast<int>(restartPages));
        } else {
            sqlite3_wal_hook(database->getHandle(), &SQLiteLoggerDAO::onWalCommit, this);
        }

        insertValue = std::make_unique<SQLite::Statement>(
            *database, "INSERT INTO loggerValues (id, loggerId, value, dateTime, checksum) VALUES(?, ?, ?, ?, ?)");
        // A logger's points are its own rows, the rows of any logger (-1) and
        // the stop rows (no logger, no value), so that a trend shows where
        // the program did not run instead of the value before it. Two
        // selects, each on the index (id, loggerId, dateTime): an "IS NULL"
        // in the same condition would make SQLite walk every row of the id.
        auto const points = [](char const* times, char const* order) {
            return fmt::format(
                "SELECT value, dateTime, checksum, rowid FROM loggerValues WHERE id = ?1 AND (loggerId = ?2 OR "
                "loggerId = {0}) AND {1} UNION ALL SELECT value, dateTime, checksum, rowid FROM loggerValues WHERE "
                "id = ?1 AND loggerId IS NULL AND {1} ORDER BY {2}",
                ANY_LOGGER, times, order);
        };
        lowerNeighbour = std::make_unique<SQLite::Statement>(*database, points("dateTime < ?3", "2 DESC LIMIT 1"));
        // Sorted: the gap filling walks the points in order, and with two
        // loggers in the condition SQLite may deliver them in any order. One
        // row past the most a trend answers tells that it was cut.
        span = std::make_unique<SQLite::Statement>(
            *database,
            points("dateTime >= ?3 AND dateTime <= ?4", fmt::format("2, 4 LIMIT {}", MAX_TREND_POINTS + 1).c_str()));
        higherNeighbour = std::make_unique<SQLite::Statement>(*database, points("dateTime > ?3", "2 ASC LIMIT 1"));
    } catch (std::runtime_error const& error) {
        checkpointer.reset();
        higherNeighbour.reset();
        span.reset();
        lowerNeighbour.reset();
        insertValue.reset();
        database.reset();
        throw std::runtime_error(fmt::format("Couldn't create or open database {}. {}", path.string(), error.what()));
    }
}

int SQLiteLoggerDAO::onWalCommit(void* self, sqlite3* db, char const* /*name*/, int pages) {
    auto& dao = *static_cast<SQLiteLoggerDAO*>(self);
    if (pages < CHECKPOINT_AFTER_PAGES) return SQLITE_OK;
    auto const start = Clock::now();
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    auto const took = Clock::now() - start;
    ++dao.figuresSoFar.checkpoints;
    dao.figuresSoFar.longestCheckpoint = std::max(dao.figuresSoFar.longestCheckpoint, took);
    return SQLITE_OK;
}

SQLiteLoggerDAO::Figures SQLiteLoggerDAO::figures() const {
    auto figures = figuresSoFar;
    if (checkpointer) {
        auto const checkpoints = checkpointer->figures();
        figures.checkpoints = checkpoints.checkpoints;
        figures.longestCheckpoint = checkpoints.longest;
    }
    return figures;
}

void SQLiteLoggerDAO::setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) {
    commitForReaders();
    mapLoggerIds(definitions);
    // The run before ended without its stop rows: the elements it logged are
    // those of this list (the runtime file it kept up to date). Every mention
    // in list order; the turns that write them write an element once, at its
    // first (see writeStopRows): sorting out the repeated ones here held the
    // loop 8 ms at 20,000 elements.
    if (!std::exchange(listSeen, true) && uncleanEnd) {
        std::size_t mentions = 0;
        for (auto const& definition : definitions) mentions += definition.tags.size();
        stopsDue.reserve(mentions);
        for (auto const& definition : definitions) {
            for (auto const& tag : definition.tags) stopsDue.push_back(tag.id);
        }
        stopsWritten = 0;
        markWanted = true;
        spdlog::warn(
            "data-logger: The log did not stop cleanly; the {} elements of its {} loggers get their stop rows at {} "
            "ms, when it last committed",
            mentions, definitions.size(), toDb(*uncleanEnd));
        // The first turn at once: a small list is done with it, and reads
        // and commits are not held; the others are the loop's (StopRowTurns).
        writeStopRows(StopRowTurns::TURN);
    }
    rememberRetention(definitions);
}

// Numbers are only ever added, so a number never passes to another
// definition. A list that names one id twice adds it once.
//
// A new logger is numbered here, in memory, as SQLite would number its row
// (one past the highest), and the number is stored with the next
// transaction the file takes: at once when nothing holds the file, else in
// the open group before its commit. The write lock may be the checkpoint
// thread's, starting the log over after this connection's last commit (it
// holds it until the last reader has left the log), or another program's:
// a logger added meanwhile runs at once, never fails for it, and no row
// that carries its number reaches the file before the number does.
void SQLiteLoggerDAO::mapLoggerIds(std::vector<LoggerDefinition> const& definitions) {
    auto known = getMappedLoggerIds();
    std::int64_t highest = 0;
    for (auto const& [id, number] : known) highest = std::max<std::int64_t>(highest, number);
    for (auto const& definition : definitions) {
        if (known.contains(definition.id)) continue;
        if (highest >= std::numeric_limits<std::uint32_t>::max()) {
            throw std::runtime_error("no logger number is left in the database");
        }
        auto const number = static_cast<std::uint32_t>(++highest);
        known.emplace(definition.id, number);
        unsavedNumbers.emplace(definition.id, number);
    }
}

std::map<std::string, std::uint32_t> SQLiteLoggerDAO::getMappedLoggerIds() {
    // A read, which no write lock holds.
    std::map<std::string, std::uint32_t> mapped(unsavedNumbers);
    SQLite::Statement select(*database, "SELECT rowid, id FROM loggerIds");
    while (select.executeStep()) {
        mapped.emplace(select.getColumn(1).getString(), static_cast<std::uint32_t>(select.getColumn(0).getInt64()));
    }
    return mapped;
}

// Into the caller's transaction. Only this connection numbers loggers, so
// the number is free and the id new; should another program have taken
// either meanwhile, the row is left as that program made it, with an error.
void SQLiteLoggerDAO::insertNumbers() {
    if (unsavedNumbers.empty()) return;
    SQLite::Statement insert(*database, "INSERT OR IGNORE INTO loggerIds(rowid, id) VALUES(?, ?)");
    for (auto const& [id, number] : unsavedNumbers) {
        insert.tryReset();
        insert.bind(1, static_cast<std::int64_t>(number));
        insert.bind(2, id);
        if (insert.exec() == 0) {
            spdlog::error("data-logger: The number {} of logger {} was taken by another program", number,
                          quotedForLog(id));
        }
    }
}

// The loggers of the list have the delete interval they have now (the first
// of an id that the list names twice); the others keep the one they had when
// they last ran, so that retention reaches the rows of a logger removed,
// left out or no longer logging an element as it reached them before. The
// pass follows the list at once; the table gets what differs when it can
// take it (see saveLoggerTables).
void SQLiteLoggerDAO::rememberRetention(std::vector<LoggerDefinition> const& definitions) {
    auto const mapped = getMappedLoggerIds();
    if (!retentionRead) {
        // A read, which another program's write lock does not hold.
        std::map<std::int64_t, std::uint32_t> days;
        SQLite::Statement select(*database, "SELECT loggerId, days FROM loggerRetention");
        while (select.executeStep()) {
            days.emplace(select.getColumn(0).getInt64(), static_cast<std::uint32_t>(select.getColumn(1).getInt64()));
        }
        retentionDays = std::move(days);
        retentionRead = true;
    }
    std::set<std::int64_t> done;
    for (auto const& definition : definitions) {
        auto const loggerId = mapped.find(definition.id);
        if (loggerId == mapped.end() || !done.insert(loggerId->second).second) continue;
        std::int64_t const number = loggerId->second;
        std::optional<std::uint32_t> days;
        if (definition.deleteInterval && *definition.deleteInterval > 0) days = *definition.deleteInterval;
        auto const held = retentionDays.find(number);
        if (held == retentionDays.end() ? !days : days == held->second) continue;
        if (days) {
            retentionDays[number] = *days;
        } else {
            retentionDays.erase(number);
        }
        retentionUnsaved[number] = days;
    }
    retentionAfter.reset();
    retentionStarted = false;
    saveLoggerTables();
}

// The new numbers and the changed intervals in a transaction of their own:
// a few rows, no sync (the checkpoint syncs). Another program's write lock,
// a restart of the log or a full disk leaves them for the next commit and
// the next list; the pass and the writers meanwhile follow what memory
// holds. A stop before then loses them: the next start's list numbers the
// loggers it names again (no stored row carries a number not stored, see
// mapLoggerIds) and sets their intervals again.
void SQLiteLoggerDAO::saveLoggerTables() {
    if ((unsavedNumbers.empty() && retentionUnsaved.empty() && !markWanted) || inTransaction || restartHoldsWrites() ||
        stopRowsLeft()) {
        return;
    }
    try {
        SQLite::Transaction transaction(*database);
        insertNumbers();
        SQLite::Statement keep(*database, "INSERT OR REPLACE INTO loggerRetention(loggerId, days) VALUES(?, ?)");
        SQLite::Statement drop(*database, "DELETE FROM loggerRetention WHERE loggerId = ?");
        for (auto const& [number, days] : retentionUnsaved) {
            auto& statement = days ? keep : drop;
            statement.tryReset();
            statement.bind(1, number);
            if (days) statement.bind(2, static_cast<std::int64_t>(*days));
            statement.exec();
        }
        bool const marked = markWanted && writeRunMark(systemNow(), false);
        transaction.commit();
        unsavedNumbers.clear();
        retentionUnsaved.clear();
        if (marked) markWritten();
        retentionSaveFailed = false;
    } catch (std::exception const& error) {
        // Once until it succeeds: every commit tries again.
        if (!std::exchange(retentionSaveFailed, true)) {
            spdlog::warn(
                "data-logger: Couldn't store the delete intervals, numbers and run mark of the loggers yet: {}",
                error.what());
        }
    }
}

namespace {

// The next slice's size after one that took `took` of a turn's `budget`: a
// slice takes a fraction of a turn on a file of any size.
void adaptSlice(std::int64_t& slice, std::chrono::steady_clock::duration took,
                std::chrono::steady_clock::duration budget) {
    if (took < budget / 10) {
        slice = std::min(slice * 2, LARGEST_RETENTION_SLICE);
    } else if (took > budget / 4) {
        slice = std::max<std::int64_t>(slice / 2, 1);
    }
}

}  // namespace

// Each slice is a transaction of its own, so the writers' rows go between two
// slices and a slice's deletes reach the file as soon as it ends.
bool SQLiteLoggerDAO::deleteOldValues(Clock::duration budget) {
    auto const start = Clock::now();
    // The pass goes on at its next period; the groups' commits make room
    // meanwhile.
    if (restartHoldsWrites()) {
        ++figuresSoFar.retentionTurnsHeld;
        return false;
    }
    try {
        // A slice joins the open group, if there is one, and is committed
        // with it: a turn takes a few milliseconds, and committing the group
        // at every turn would write the element index's pages once per turn
        // instead of once per group.
        if (!makingRoom && deleteExpired(start, budget)) return true;
        return makeRoom(start, budget);
    } catch (std::exception const& error) {
        spdlog::error("data-logger: couldn't delete old values: {}", error.what());
        // Some failures (a full disk) roll the whole transaction back: the
        // group's rows are then kept for the next attempt, as after a failed
        // commit.
        if (inTransaction && sqlite3_get_autocommit(database->getHandle()) != 0) abandonTransaction(error);
        makingRoom = false;
        return false;
    }
}

// The pass walks the elements of the file in id order, one index seek to
// the next, a few elements a turn: the rows of each logger of an element
// that has a delete interval (now, or when it last ran) go once older than
// it, whichever elements the logger logs now; then the element's stop rows
// that are older than every value row it has left, which mark the end of
// logging before values no longer kept. The rows of any logger (-1) and of
// loggers without a delete interval stay, and so does a stop row after one
// of them. Without any delete interval there is nothing to walk.
bool SQLiteLoggerDAO::deleteExpired(Clock::time_point start, Clock::duration budget) {
    if (retentionDays.empty()) return false;
    auto const now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    if (!nextElement) {
        nextElement = std::make_unique<SQLite::Statement>(
            *database, "SELECT id FROM loggerValues WHERE id > ? ORDER BY id LIMIT 1");
        firstElement =
            std::make_unique<SQLite::Statement>(*database, "SELECT id FROM loggerValues ORDER BY id LIMIT 1");
        expireRows = std::make_unique<SQLite::Statement>(
            *database,
            "DELETE FROM loggerValues WHERE rowid IN (SELECT rowid FROM loggerValues WHERE id = ? AND loggerId = ? AND "
            "dateTime < ? LIMIT ?)");
        oldestRow = std::make_unique<SQLite::Statement>(
            *database, "SELECT dateTime FROM loggerValues WHERE id = ? AND loggerId = ? ORDER BY dateTime LIMIT 1");
        expireStops = std::make_unique<SQLite::Statement>(
            *database,
            "DELETE FROM loggerValues WHERE rowid IN (SELECT rowid FROM loggerValues WHERE id = ? AND loggerId IS NULL "
            "AND dateTime < ? LIMIT ?)");
    }
    // What the last element took, when it deleted rows: the next slice
    // likely costs as much. Elements with nothing to delete cost a few seeks.
    std::optional<Clock::duration> lastSlice;
    bool walked = false;
    while (true) {
        std::optional<std::string> element;
        {
            auto& next = retentionStarted ? *nextElement : *firstElement;
            StatementUse const use(next);
            next.tryReset();
            if (retentionStarted) next.bind(1, *retentionAfter);
            if (next.executeStep()) element = next.getColumn(0).getString();
        }
        if (!element) {
            retentionAfter.reset();
            retentionStarted = false;
            return false;
        }
        // A slice outside the group is a commit, which may have begun a
        // restart.
        if (walked &&
            (Clock::now() - start + lastSlice.value_or(Clock::duration::zero()) > budget || restartHoldsWrites())) {
            return true;
        }
        walked = true;
        auto const sliceStart = Clock::now();
        auto const expired = expireElement(*element, now);
        auto const took = Clock::now() - sliceStart;
        lastSlice.reset();
        if (expired.deleted) {
            adaptSlice(retentionSlice, took, budget);
            lastSlice = took;
        }
        // An element with more old rows than a slice is looked at again.
        if (!expired.more) {
            retentionAfter = std::move(element);
            retentionStarted = true;
        }
    }
}

// Outside a group every delete is a commit of its own, which may begin a
// restart of the log: the next delete would meet its lock. The element is
// then looked at again at the next turn.
SQLiteLoggerDAO::Expired SQLiteLoggerDAO::expireElement(std::string const& id, TimePoint now) {
    bool more = false;
    bool deleted = false;
    bool stopRows = false;
    std::optional<std::int64_t> oldestValue;
    for (auto const logger : loggersOf(id)) {
        if (!logger) {
            stopRows = true;
            continue;
        }
        if (auto const days = retentionDays.find(*logger); days != retentionDays.end()) {
            if (restartHoldsWrites()) return {true, deleted};
            StatementUse const use(*expireRows);
            expireRows->tryReset();
            expireRows->bind(1, id);
            expireRows->bind(2, *logger);
            expireRows->bind(3, toDb(now - std::chrono::days(days->second)));
            expireRows->bind(4, retentionSlice);
            auto const rows = expireRows->exec();
            deleted = deleted || rows > 0;
            if (rows >= retentionSlice) more = true;
        }
        StatementUse const use(*oldestRow);
        oldestRow->tryReset();
        oldestRow->bind(1, id);
        oldestRow->bind(2, *logger);
        if (oldestRow->executeStep()) {
            auto const time = oldestRow->getColumn(0).getInt64();
            oldestValue = oldestValue ? std::min(*oldestValue, time) : time;
        }
    }
    // Stop rows before the oldest value left: once the older rows are all
    // gone (not only a slice of them).
    if (stopRows && !more) {
        if (restartHoldsWrites()) return {true, deleted};
        StatementUse const use(*expireStops);
        expireStops->tryReset();
        expireStops->bind(1, id);
        expireStops->bind(2, oldestValue.value_or(std::numeric_limits<std::int64_t>::max()));
        expireStops->bind(3, retentionSlice);
        auto const rows = expireStops->exec();
        deleted = deleted || rows > 0;
        if (rows >= retentionSlice) more = true;
    }
    return {more, deleted};
}

// The bound is looked at once per slice, never per row: new rows are never
// refused for it, the oldest of any logger go instead, as many as the bytes
// to free take. The rows are in the table in the order they came (rowid),
// which is the order of their times but for a clock set back.
bool SQLiteLoggerDAO::makeRoom(Clock::time_point start, Clock::duration budget) {
    while (auto const bytes = bound->bytesToFree(*database)) {
        makingRoom = true;
        // The walk's last delete may have begun a restart (see expireElement).
        if (restartHoldsWrites()) return true;
        if (!deleteOldest) {
            deleteOldest = std::make_unique<SQLite::Statement>(
                *database,
                "DELETE FROM loggerValues WHERE rowid IN (SELECT rowid FROM loggerValues ORDER BY rowid LIMIT :slice)");
        }
        StatementUse const use(*deleteOldest);
        auto const sliceStart = Clock::now();
        auto const rows = static_cast<std::int64_t>(bound->rowsFor(bytes, static_cast<std::uint64_t>(roomSlice)));
        deleteOldest->tryReset();
        deleteOldest->bind(":slice", rows);
        auto const deleted = deleteOldest->exec();
        bound->deleted(static_cast<std::uint64_t>(deleted));
        auto const end = Clock::now();
        auto const took = end - sliceStart;
        // A slice the bytes kept small says nothing of what a full one costs.
        if (rows == roomSlice || took > budget / 4) adaptSlice(roomSlice, took, budget);
        // Nothing left to delete: the bound cannot be met by this file.
        if (deleted == 0) break;
        if (end - start + took > budget || restartHoldsWrites()) return true;
    }
    makingRoom = false;
    return false;
}

void SQLiteLoggerDAO::writeValues(std::vector<WriteRequest> requests) {
    if (requests.empty()) return;
    auto const now = Clock::now();
    if (!groupOpened) groupOpened = now;
    noteLoggers(requests);
    for (auto const& request : requests) groupBytes += admitBytes(request);
    tellGroupBytes();
    if (groupRows.empty()) {
        groupRows = std::move(requests);
    } else {
        groupRows.insert(groupRows.end(), std::make_move_iterator(requests.begin()),
                         std::make_move_iterator(requests.end()));
    }
    if (!inTransaction) {
        // A transaction begun while a checkpoint runs reads an older state of
        // the log, and the log can start over at its beginning only at a
        // transaction that begins once everything is copied back: rows that
        // come meanwhile wait in memory (at most until the group is due or
        // past its bound), or the log would grow for as long as the logger
        // keeps writing. Past its share of the bound they wait until it has
        // started over.
        if (restartHoldsWrites() || stopRowsLeft() ||
            (checkpointer && checkpointer->busy() && now - *groupOpened < GROUP_COMMIT_AGE && !pastBound())) {
            ++figuresSoFar.heldBackWrites;
            mergeHeldRows();
            return;
        }
        if ((retryAt && now < *retryAt) || !openGroup()) {
            mergeHeldRows();
            return;
        }
    } else if (!insertPending()) {
        mergeHeldRows();
        return;
    }
    // What the group holds is bounded as what a refusing file keeps: past
    // it, the group is committed before it is due.
    if (Clock::now() - *groupOpened >= GROUP_COMMIT_AGE || pastBound()) {
        try {
            commit();
        } catch (std::exception const&) {
            // Reported and kept by commit.
        }
    }
}

bool SQLiteLoggerDAO::openGroup() {
    try {
        database->exec("BEGIN");
    } catch (std::exception const& error) {
        abandonTransaction(error);
        return false;
    }
    inTransaction = true;
    inserted = 0;
    return insertPending();
}

namespace {
// Errors that concern one row (an outside trigger or constraint refuses it)
// rather than the file: that row is given up, the others go on. Any other
// error (a full disk, an I/O error, a lock, no memory) keeps every row.
bool refusesTheRow(SQLite::Exception const& error, sqlite3* db) {
    if (sqlite3_get_autocommit(db) != 0) return false;
    switch (error.getErrorCode() & 0xff) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
        case SQLITE_RANGE: return true;
        default: return false;
    }
}
}  // namespace

// Inserts the group's rows not yet in the transaction. Not with a savepoint
// per call: inside the open group every page a call touches was changed by an
// earlier call already, and a savepoint would copy each of them into a
// statement journal first (40 MB a scan of 10,000 elements).
bool SQLiteLoggerDAO::insertPending() {
    while (inserted < groupRows.size()) {
        auto const& request = groupRows[inserted];
        try {
            // A statement whose last run failed reports that failure again at
            // its reset: the retry must not inherit it.
            insertValue->tryReset();
            // The texts outlive the statement's run: SQLite need not copy them.
            insertValue->bindNoCopy(1, request.id);
            insertValue->bind(2, static_cast<std::int64_t>(request.loggerId));
            bindTagValue(*insertValue, 3, request.value.get());
            insertValue->bind(4, toDb(request.dateTime));
            insertValue->bindNoCopy(5, request.checksum);
            insertValue->exec();
            ++inserted;
        } catch (SQLite::Exception const& error) {
            insertValue->tryReset();
            insertValue->clearBindings();
            if (!refusesTheRow(error, database->getHandle())) {
                abandonTransaction(error);
                return false;
            }
            spdlog::error("data-logger: Couldn't write into database: the row of {} at {} is refused: {}", request.id,
                          toDb(request.dateTime), error.what());
            groupRows.erase(groupRows.begin() + static_cast<std::ptrdiff_t>(inserted));
            countGroupBytes();
        }
    }
    // No binding may point into rows that move or go.
    insertValue->tryReset();
    insertValue->clearBindings();
    return true;
}

// The transaction is gone (SQLite may have ended it already); every row of
// the group waits in memory for the next attempt.
void SQLiteLoggerDAO::abandonTransaction(std::exception const& error) {
    if (sqlite3_get_autocommit(database->getHandle()) == 0) {
        try {
            database->exec("ROLLBACK");
        } catch (std::exception const&) {
        }
    }
    inTransaction = false;
    inserted = 0;
    auto const now = Clock::now();
    retryAt = now + RETRY_AFTER;
    ++figuresSoFar.failedAttempts;
    ++unreportedFailures;
    if (!lastFailureLog || now - *lastFailureLog >= REPORT_INTERVAL) {
        spdlog::error("data-logger: Couldn't write into database ({} attempts): {}; {} rows kept for the next attempt",
                      unreportedFailures, error.what(), groupRows.size());
        unreportedFailures = 0;
        lastFailureLog = now;
    }
}

// A row as memory holds it: the record and the texts it owns, and the text it
// shares with the writers unless a row of the group shares it already (the
// rows of every logger of an element hold one copy).
std::size_t SQLiteLoggerDAO::admitBytes(WriteRequest const& row) {
    auto bytes = sizeof(WriteRequest) + row.id.size() + row.checksum.size();
    if (auto const* shared = row.value.sharedText()) {
        if (groupTexts.insert(shared).second) bytes += textBytes(shared->value);
    } else {
        bytes += textBytes(row.value.get());
    }
    return bytes;
}

void SQLiteLoggerDAO::countGroupBytes() {
    groupTexts.clear();
    groupBytes = 0;
    for (auto const& row : groupRows) groupBytes += admitBytes(row);
    tellGroupBytes();
}

bool SQLiteLoggerDAO::pastBound() const {
    if (groupRows.size() > maxHeldRows || groupBytes > maxHeldBytes) return true;
    return beside.waiting && beside.waiting() > maxHeldBytes - groupBytes;
}

void SQLiteLoggerDAO::tellGroupBytes() {
    if (beside.held) beside.held->rows.store(groupBytes, std::memory_order_relaxed);
}

// Held beyond the bound, an element's rows give way to its newest one, as a
// late scan takes the values of the scans it missed. The rows that stay keep
// their order.
void SQLiteLoggerDAO::mergeHeldRows() {
    if (inTransaction || !pastBound()) return;
    // Per logger: the rows of different loggers are different rows.
    std::vector<std::size_t> keep;
    keep.reserve(groupRows.size());
    std::map<std::uint32_t, std::unordered_map<std::string_view, std::size_t>> byLogger;
    for (std::size_t i = 0; i < groupRows.size(); ++i) byLogger[groupRows[i].loggerId][groupRows[i].id] = i;
    for (auto const& [logger, rows] : byLogger) {
        for (auto const& [id, index] : rows) keep.push_back(index);
    }
    std::sort(keep.begin(), keep.end());
    std::vector<WriteRequest> merged;
    merged.reserve(keep.size());
    for (auto const index : keep) merged.push_back(std::move(groupRows[index]));
    auto const given = groupRows.size() - merged.size();
    groupRows = std::move(merged);
    countGroupBytes();
    figuresSoFar.mergedRows += given;
    unreportedMerged += given;
    auto const now = Clock::now();
    if (!lastMergeLog || now - *lastMergeLog >= REPORT_INTERVAL) {
        spdlog::warn(
            "data-logger: The database took no rows for a while: {} rows merged into the newest value of "
            "their element",
            unreportedMerged);
        unreportedMerged = 0;
        lastMergeLog = now;
    }
}

void SQLiteLoggerDAO::commit() {
    if (!inTransaction && groupRows.empty()) {
        saveLoggerTables();
        return;
    }
    if (restartHoldsWrites() || (!inTransaction && stopRowsLeft())) {
        // As writeValues holds them: the rows wait in memory, nothing failed,
        // and the group is due again in a moment (commitDue); behind the
        // stop rows of a killed run too, which the loop writes in turns.
        ++figuresSoFar.heldBackWrites;
        retryAt = Clock::now() + RESTART_RETRY;
        mergeHeldRows();
        return;
    }
    if (!inTransaction && !openGroup()) {
        mergeHeldRows();
        throw std::runtime_error("the database took no rows; they are kept for the next attempt");
    }
    if (!insertPending() || !makeRoomForGroup()) {
        mergeHeldRows();
        throw std::runtime_error("the database took no rows; they are kept for the next attempt");
    }
    auto const start = Clock::now();
    bool marked = false;
    try {
        // The numbers of new loggers reach the file with their first rows,
        // the run's mark with every commit (one row of a table of one row).
        insertNumbers();
        marked = writeRunMark(systemNow(), false);
        database->exec("COMMIT");
    } catch (std::exception const& error) {
        abandonTransaction(error);
        mergeHeldRows();
        throw;
    }
    if (marked) markWritten();
    inTransaction = false;
    unsavedNumbers.clear();
    figuresSoFar.rowsStored += groupRows.size();
    groupRows.clear();
    groupBytes = 0;
    tellGroupBytes();
    groupTexts.clear();
    inserted = 0;
    groupOpened.reset();
    groupLoggers.clear();
    retryAt.reset();
    ++figuresSoFar.commits;
    figuresSoFar.longestCommit = std::max(figuresSoFar.longestCommit, Clock::now() - start);
    saveLoggerTables();
}

// Rows reach the file only with a commit: the room they take is made in the
// group's own transaction, which holds the write lock already, so that no
// group adds to the file before its room is made. The pass every 30 s would
// let a logger of long texts write the bound over many times meanwhile.
// Turn after turn until the rows have given up at least the group's bytes:
// turns cut short by a slow machine would otherwise let every group add
// more than it deletes. Past that and a turn, what is left (a bound just
// lowered, a disk gone short of its reserve: the whole file's worth) is the
// pass's, a turn at a time, and the loop is not held for all of it.
bool SQLiteLoggerDAO::makeRoomForGroup() {
    try {
        auto const start = Clock::now();
        auto const before = databaseBytes(*database).used;
        while (makeRoom(Clock::now(), ROOM_TURN)) {
            auto const freed = before - std::min(before, databaseBytes(*database).used);
            if (Clock::now() - start >= ROOM_TURN && freed >= groupBytes) break;
        }
        return true;
    } catch (std::exception const& error) {
        spdlog::error("data-logger: couldn't delete old values: {}", error.what());
        makingRoom = false;
        // Some failures (a full disk) roll the whole transaction back.
        if (sqlite3_get_autocommit(database->getHandle()) == 0) return true;
        abandonTransaction(error);
        return false;
    }
}

void SQLiteLoggerDAO::commitForReaders() {
    // While the log starts over the group waits (see commit): the readers
    // see its rows once the next commit has stored them.
    try {
        commit();
    } catch (std::exception const&) {
        // Reported by commit; the readers see what the file holds.
    }
}

// The checkpoint thread holds the write lock while it starts the log over
// (WalCheckpointer::restarting), from when it has copied the log back until
// it has cut it; a transaction begun before would keep it waiting, and a
// statement that meets that lock fails after the writer's short wait. A
// restart begins only at this connection's commit, so a group opened while
// none runs never meets one.
bool SQLiteLoggerDAO::restartHoldsWrites() const {
    return !inTransaction && checkpointer && checkpointer->restarting();
}

std::optional<ILoggerDAO::Clock::time_point> SQLiteLoggerDAO::commitDue() const {
    if (!groupOpened) return std::nullopt;
    auto const due = *groupOpened + GROUP_COMMIT_AGE;
    if (retryAt) return std::max(due, *retryAt);
    return due;
}

void SQLiteLoggerDAO::noteLoggers(std::vector<WriteRequest> const& requests) {
    // A writer's rows all carry its logger: the list stays as short as the
    // number of loggers that wrote.
    for (auto const& request : requests) {
        if (!groupHolds(request.loggerId)) groupLoggers.push_back(request.loggerId);
    }
}

bool SQLiteLoggerDAO::groupHolds(std::uint32_t loggerId) const {
    return std::find(groupLoggers.begin(), groupLoggers.end(), loggerId) != groupLoggers.end();
}

// Asked for a writer's first rows only: one index seek each, once per
// element and writer.
std::vector<bool> SQLiteLoggerDAO::alreadyStored(std::vector<WriteRequest const*> const& rows, Clock::duration budget) {
    auto const start = Clock::now();
    std::vector<bool> stored(rows.size(), false);
    if (rows.empty()) return stored;
    auto const same = [](WriteRequest const& a, WriteRequest const& b) {
        return a.loggerId == b.loggerId && a.dateTime == b.dateTime && a.id == b.id && a.value.get() == b.value.get();
    };
    // The group's rows not in the transaction yet, which the file does not
    // show: only while a checkpoint or a failure holds them back.
    auto const firstHeld = inTransaction ? inserted : 0;
    if (firstHeld < groupRows.size()) {
        std::unordered_map<std::string_view, std::vector<WriteRequest const*>> held;
        for (auto at = firstHeld; at < groupRows.size(); ++at) held[groupRows[at].id].push_back(&groupRows[at]);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto const found = held.find(rows[i]->id);
            if (found == held.end()) continue;
            for (auto const* row : found->second) {
                if (same(*row, *rows[i])) stored[i] = true;
            }
        }
    }
    if (!sameRow) {
        sameRow = std::make_unique<SQLite::Statement>(
            *database,
            "SELECT 1 FROM loggerValues WHERE id = ? AND loggerId = ? AND dateTime = ? AND value IS ? LIMIT 1");
    }
    StatementUse const use(*sameRow);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i >= LOOK_UPS_PER_TURN && Clock::now() - start >= budget) {
            stored.resize(i);
            break;
        }
        if (stored[i]) continue;
        sameRow->tryReset();
        sameRow->bindNoCopy(1, rows[i]->id);
        sameRow->bind(2, static_cast<std::int64_t>(rows[i]->loggerId));
        sameRow->bind(3, toDb(rows[i]->dateTime));
        bindTagValue(*sameRow, 4, rows[i]->value.get());
        stored[i] = sameRow->executeStep();
    }
    return stored;
}

// The loop does nothing meanwhile: the last rows and the stop rows wait
// for the checkpointer's turn (which each commit asks for) to end. A restart
// of the log holds the write lock for as long as it copies; a passive
// checkpoint holds it for the moment it reads the log's header again, which
// a preempted checkpoint thread stretches past the writer's short wait.
void SQLiteLoggerDAO::logStop(std::vector<std::string> const& ids, TimePoint time) {
    finishStopRows();
    if (checkpointer) checkpointer->awaitIdle();
    commit();
    if (checkpointer) checkpointer->awaitIdle();
    SQLite::Transaction transaction(*database);
    SQLite::Statement insert(*database, "INSERT INTO loggerValues (id, dateTime) VALUES(?, ?)");
    for (auto const& id : ids) {
        insert.tryReset();
        insert.bind(1, id);
        insert.bind(2, toDb(time));
        insert.exec();
    }
    bool const marked = writeRunMark(time, true);
    transaction.commit();
    if (marked) markWritten();
}

// A group open or waiting carries the mark with its commit, within a
// second or at its next attempt. Called every ALIVE_PERIOD: a mark past half
// of it is moved, so that it never lags by much more than the period.
void SQLiteLoggerDAO::keepAlive() {
    if ((uncleanEnd && !listSeen) || (lastMark && Clock::now() - *lastMark < ALIVE_PERIOD / 2)) return;
    if (inTransaction || !groupRows.empty()) return;
    markWanted = true;
    saveLoggerTables();
}

bool SQLiteLoggerDAO::writeRunMark(TimePoint aliveUntil, bool stopped) {
    // The mark of the run before decides the stop rows of the first list.
    if ((uncleanEnd && !listSeen) || stopRowsLeft()) return false;
    if (!runMark) {
        runMark = std::make_unique<SQLite::Statement>(
            *database, "INSERT OR REPLACE INTO loggerRun(id, aliveUntil, stopped) VALUES(1, ?, ?)");
    }
    StatementUse const use(*runMark);
    runMark->tryReset();
    runMark->bind(1, toDb(aliveUntil));
    runMark->bind(2, stopped ? 1 : 0);
    runMark->exec();
    return true;
}

// A turn is a transaction of its own, taken only while no group is open
// (rows of this run wait meanwhile, see writeValues) and the log is not
// being started over. A row the file holds already (an element named
// before, or one a start killed between two turns wrote) is not written
// again: one index seek each. The inserts take two thirds of the budget,
// the commit the rest. The last turn moves the mark: until then the file
// says the run before did not stop.
bool SQLiteLoggerDAO::writeStopRows(Clock::duration budget) {
    if (!stopRowsLeft() || inTransaction || restartHoldsWrites()) return false;
    auto const start = Clock::now();
    auto at = stopsWritten;
    try {
        SQLite::Transaction transaction(*database);
        SQLite::Statement insert(
            *database,
            "INSERT INTO loggerValues (id, dateTime) SELECT ?1, ?2 WHERE NOT EXISTS (SELECT 1 FROM "
            "loggerValues WHERE id = ?1 AND loggerId IS NULL AND dateTime = ?2)");
        auto const end = std::min(stopsDue.size(), at + ROWS_PER_TURN);
        while (at < end) {
            insert.tryReset();
            insert.bind(1, stopsDue[at]);
            insert.bind(2, toDb(*uncleanEnd));
            insert.exec();
            ++at;
            if (at % 16 == 0 && Clock::now() - start >= budget / 3 * 2) break;
        }
        auto const from = std::exchange(stopsWritten, at);
        bool marked = false;
        try {
            marked = at == stopsDue.size() && writeRunMark(systemNow(), false);
            transaction.commit();
        } catch (...) {
            stopsWritten = from;
            throw;
        }
        stopRowsFailed = false;
        if (marked) {
            markWritten();
            // The numbers and intervals waited behind them.
            saveLoggerTables();
        }
        return true;
    } catch (std::exception const& error) {
        if (!std::exchange(stopRowsFailed, true)) {
            spdlog::warn("data-logger: Couldn't write the stop rows of the run before yet: {}", error.what());
        }
        return false;
    }
}

// The stop rows of a killed run not written yet, before the last rows of
// this one, once the loop has ended: turn after turn while they get on.
void SQLiteLoggerDAO::finishStopRows() {
    while (stopRowsLeft()) {
        if (checkpointer) checkpointer->awaitIdle();
        if (!writeStopRows(Clock::duration::max())) break;
    }
}

void SQLiteLoggerDAO::markWritten() {
    uncleanEnd.reset();
    stopsDue.clear();
    stopsDue.shrink_to_fit();
    stopsWritten = 0;
    markWanted = false;
    lastMark = Clock::now();
}

void SQLiteLoggerDAO::readPoints(SQLite::Statement& statement, std::vector<LoggerPoint>& points) {
    std::size_t bytes = 0;
    for (auto const& point : points) bytes += pointBytes(point);
    while (statement.executeStep()) {
        auto const checksum = statement.getColumn(2);
        points.push_back(LoggerPoint{convertValue(statement.getColumn(0)),
                                     fromDb(statement.getColumn(1).getInt64()),
                                     {},
                                     checksum.isNull() ? std::string{} : checksum.getString()});
        bytes += pointBytes(points.back());
        if (bytes > MAX_READ_BYTES) {
            points.clear();
            throw std::length_error(fmt::format("the points take more than {} bytes", MAX_READ_BYTES));
        }
    }
}

std::vector<LoggerPoint> SQLiteLoggerDAO::getByTimeSpan(std::string const& id, std::uint32_t loggerId, TimePoint from,
                                                        TimePoint to, bool withBoundaries) {
    // The same connection would see the open group, but what a trend shows
    // is then also in the file for every other reader.
    if (groupHolds(loggerId)) commitForReaders();
    std::vector<LoggerPoint> points;
    auto run = [&](SQLite::Statement& statement, std::optional<TimePoint> first, std::optional<TimePoint> second) {
        StatementUse const use(statement);
        statement.tryReset();
        statement.clearBindings();
        statement.bind(1, id);
        statement.bind(2, static_cast<std::int64_t>(loggerId));
        if (first) statement.bind(3, toDb(*first));
        if (second) statement.bind(4, toDb(*second));
        readPoints(statement, points);
    };
    if (withBoundaries) run(*lowerNeighbour, from, std::nullopt);
    run(*span, from, to);
    if (withBoundaries) run(*higherNeighbour, to, std::nullopt);
    return points;
}

// Slice after slice, so that the whole result is made by one mechanism.
GroupedValues SQLiteLoggerDAO::getGroupedByTimeStamp(TimePoint from, TimePoint to,
                                                     std::vector<std::string> const& ids) {
    commitForReaders();
    constexpr std::size_t timesPerSlice = 10'000;
    GroupedValues grouped;
    while (from <= to) {
        auto slice = getGroupedSlice(from, to, ids, timesPerSlice);
        if (slice.empty()) break;
        auto const last = slice.rbegin()->first;
        grouped.merge(slice);
        if (last >= to) break;
        from = last + std::chrono::milliseconds{1};
    }
    return grouped;
}

std::vector<std::optional<std::int64_t>> SQLiteLoggerDAO::loggersOf(std::string const& id) {
    // Kept: the retention pass asks for every element of the file.
    if (!anyStopRow) {
        anyStopRow = std::make_unique<SQLite::Statement>(
            *database, "SELECT 1 FROM loggerValues WHERE id = ? AND loggerId IS NULL LIMIT 1");
        nextLogger = std::make_unique<SQLite::Statement>(
            *database, "SELECT loggerId FROM loggerValues WHERE id = ? AND loggerId >= ? ORDER BY loggerId LIMIT 1");
    }
    std::vector<std::optional<std::int64_t>> loggers;
    {
        StatementUse const use(*anyStopRow);
        anyStopRow->tryReset();
        anyStopRow->bind(1, id);
        if (anyStopRow->executeStep()) loggers.emplace_back();
    }
    // One index seek per logger, however many rows each holds.
    auto& next = *nextLogger;
    StatementUse const use(next);
    std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    while (true) {
        next.tryReset();
        next.bind(1, id);
        next.bind(2, lowest);
        if (!next.executeStep()) break;
        auto const logger = next.getColumn(0).getInt64();
        loggers.emplace_back(logger);
        if (logger == std::numeric_limits<std::int64_t>::max()) break;
        lowest = logger + 1;
    }
    return loggers;
}

namespace {

void bindLogger(SQLite::Statement& statement, int index, std::optional<std::int64_t> logger) {
    if (logger) {
        statement.bind(index, *logger);
    } else {
        statement.bind(index);
    }
}

// min() of SQLite across the rows of several loggers: a missing value only
// where every row has none, numbers before texts, texts by their bytes.
void keepSmaller(TagValue& held, TagValue value) {
    if (!value.hasValue) return;
    if (!held.hasValue) {
        held = std::move(value);
    } else if (held.isNumber() && value.isNumber()) {
        if (value.get<double>() < held.get<double>()) held = std::move(value);
    } else if (held.isText() && value.isText()) {
        if (value.get<std::string>() < held.get<std::string>()) held = std::move(value);
    } else if (value.isNumber()) {
        held = std::move(value);
    }
}

}  // namespace

// Each logger's rows of an id come from the index in time order, grouped
// without a sort: a slice reads at most maxTimes time stamps per logger and
// id. A logger that had more says up to where the slice is complete.
GroupedValues SQLiteLoggerDAO::getGroupedSlice(TimePoint from, TimePoint to, std::vector<std::string> const& ids,
                                               std::size_t maxTimes) {
    commitForReaders();
    GroupedValues grouped;
    if (maxTimes == 0 || from > to) return grouped;
    std::set<std::string> const unique(ids.begin(), ids.end());
    SQLite::Statement select(*database,
                             "SELECT dateTime, min(value) AS value FROM loggerValues WHERE id = ? AND loggerId IS ? "
                             "AND dateTime >= ? AND dateTime <= ? GROUP BY dateTime ORDER BY dateTime LIMIT ?");
    auto complete = toDb(to);
    for (auto const& id : unique) {
        for (auto const logger : loggersOf(id)) {
            select.tryReset();
            select.bind(1, id);
            bindLogger(select, 2, logger);
            select.bind(3, toDb(from));
            select.bind(4, complete);
            select.bind(5, static_cast<std::int64_t>(maxTimes));
            std::size_t times = 0;
            std::int64_t last = 0;
            while (select.executeStep()) {
                last = select.getColumn(0).getInt64();
                keepSmaller(grouped[fromDb(last)][id], convertValue(select.getColumn(1)));
                ++times;
            }
            if (times == maxTimes) complete = std::min(complete, last);
        }
    }
    grouped.erase(grouped.upper_bound(fromDb(complete)), grouped.end());
    while (grouped.size() > maxTimes) grouped.erase(std::prev(grouped.end()));
    return grouped;
}

std::vector<std::string> SQLiteLoggerDAO::idsWithValues(TimePoint from, TimePoint to,
                                                        std::vector<std::string> const& ids) {
    commitForReaders();
    std::vector<std::string> found;
    std::set<std::string> const unique(ids.begin(), ids.end());
    SQLite::Statement any(*database,
                          "SELECT 1 FROM loggerValues WHERE id = ? AND loggerId IS ? AND dateTime >= ? AND "
                          "dateTime <= ? LIMIT 1");
    for (auto const& id : unique) {
        for (auto const logger : loggersOf(id)) {
            any.tryReset();
            any.bind(1, id);
            bindLogger(any, 2, logger);
            any.bind(3, toDb(from));
            any.bind(4, toDb(to));
            if (any.executeStep()) {
                found.push_back(id);
                break;
            }
        }
    }
    return found;
}

}  // namespace OstrelIot::DataLogger
