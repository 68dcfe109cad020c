// Cost of the data logger's two hot paths: 10,000 tags changing every
// 100 ms into one logger with a scan rate of 100 ms (the core, the writer
// and the database as the service runs them on its loop), and a trend query
// of 1,000 points in a database of 1,000,000 rows.
//
// That load offers at most 100,000 rows per second, and batches that arrive
// while a scan runs late merge into the next scan, so the rows it writes say
// little about what the logger can take. The capacity phase therefore feeds
// the same 10,000 tags as fast as the logger takes them (a new value of every
// tag before every scan, scans back to back) and measures rows per second of
// wall clock: the one figure that bounds what a plant can log.
//
// The sustained phase logs the 100 ms load for a long time (60 s, or
// "--sustained-seconds N") into a file that already holds 50,000,000 rows, as a
// plant's file does after a while: a new value of every tag every 100 ms, sent
// half a period after each of the writer's scans, so that every batch has its
// own scan. It is built once under the work folder ("--work DIR", default
// /tmp/ostrel-bench-data-logger) and copied for every run. "--sustained-only"
// skips the other phases, "--trend-only" runs only the trend query and the
// retention turns after it; "--checkpoint-on-writer" copies the log back on the
// writer's connection instead of the checkpoint thread, to compare the two.
// "--capacity-only" runs the capacity phase alone, and "--held-bytes N" gives
// its open group that bound in bytes, to compare a group committed before its
// time with one committed at it.
#include "ChecksumHelper.hpp"
#include "DataLogger.hpp"
#include "LoggerWriter.hpp"
#include "SQLiteLoggerDAO.hpp"

#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/sqlite/DatabaseByteBound.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::DataLogger;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t TAG_COUNT = 10'000;
constexpr auto PERIOD = std::chrono::milliseconds(100);
constexpr auto LOAD_DURATION = std::chrono::seconds(5);
constexpr auto CAPACITY_DURATION = std::chrono::seconds(12);
// Batches waiting on the logger's loop in the capacity phase: enough that the
// next one is always there when a scan ends, few enough to bound the memory.
constexpr std::size_t BATCHES_AHEAD = 2;
constexpr std::int64_t QUERY_ROWS = 1'000'000;
constexpr int QUERIES = 50;

struct Figure {
    std::string name;
    double value;
    std::string unit;
};

class FolderPathProvider final : public ISQLiteDatabasePathProvider {
public:
    explicit FolderPathProvider(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path getDatabasePath(std::string const& name) const override { return folder_ / (name + ".db"); }

private:
    std::filesystem::path folder_;
};

class FixedProject final : public IProjectHelper {
public:
    explicit FixedProject(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path getCurrentProjectDirectory() const override { return folder_; }
    void setCurrentProject(std::string const&) const override {}
    std::string getCurrentProjectName() const override { return "bench"; }
    std::string getCurrentProjectVersion() const override { return {}; }
    std::unordered_set<std::string> getAllProjectNames() const override { return {"bench"}; }
    void deleteProject(std::string const&) const override {}

private:
    std::filesystem::path folder_;
};

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TimePoint now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

std::int64_t rowCount(std::filesystem::path const& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY, 5000);
    return db.execAndGet("SELECT COUNT(*) FROM loggerValues").getInt64();
}

// The logger core made on its loop, as the service makes it, with the one
// definition.
std::shared_ptr<class DataLogger> startLogger(std::shared_ptr<ServiceAsioHandler> const& handler,
                                              std::shared_ptr<SQLiteLoggerDAO> const& dao,
                                              std::filesystem::path const& folder, LoggerDefinition const& definition,
                                              LoggerWriterFactory** factoryOut = nullptr) {
    return handler->callInContextReturn<std::shared_ptr<class DataLogger>>([&] {
        auto checksum = std::make_shared<ChecksumHelper const>();
        auto factory = std::make_unique<LoggerWriterFactory>(dao, handler, checksum);
        if (factoryOut) *factoryOut = factory.get();
        auto made = std::make_shared<class DataLogger>(
            nullptr, ConfigurationMap{}, dao, handler, std::make_unique<FileHandling>(),
            std::make_unique<FixedProject>(folder), std::move(factory), checksum);
        made->setLoggerDefinitions({definition});
        return made;
    });
}

// One logger of every element of TAG_COUNT tags, on its own loop as the
// service runs it.
struct LoggerUnderLoad {
    std::shared_ptr<ServiceAsioHandler> handler = std::make_shared<ServiceAsioHandler>(ServiceName{"data-logger"});
    std::shared_ptr<SQLiteLoggerDAO> dao;
    std::shared_ptr<class DataLogger> core;
    LoggerWriterFactory* factory = nullptr;

    LoggerUnderLoad(std::filesystem::path const& folder, std::uint64_t scanRate,
                    SQLiteLoggerDAO::Checkpoints checkpoints = SQLiteLoggerDAO::Checkpoints::OwnThread,
                    std::size_t heldBytes = SQLiteLoggerDAO::MAX_HELD_BYTES)
        : dao(std::make_shared<SQLiteLoggerDAO>(std::make_unique<FolderPathProvider>(folder), checkpoints,
                                                SQLiteLoggerDAO::MAX_HELD_ROWS, heldBytes)) {
        LoggerDefinition definition;
        definition.id = "bench";
        definition.scanRate = scanRate;
        for (std::size_t i = 0; i < TAG_COUNT; ++i) definition.tags.push_back(LoggerTag{fmt::format("2_{}_0", i), 0});
        core = startLogger(handler, dao, folder, definition, &factory);
    }
    ~LoggerUnderLoad() {
        handler->stop();
        core.reset();
    }
    double cpuOfLoop() const {
        return handler->callInContextReturn<double>([] { return threadSeconds(); });
    }
};

// A batch with a value of every tag, as a driver's message buffer publishes it.
std::vector<TagUpdate> makeTemplateBatch() {
    std::vector<TagUpdate> batch(TAG_COUNT);
    for (std::size_t i = 0; i < TAG_COUNT; ++i) {
        batch[i].id = fmt::format("2_{}", i);
        batch[i].values = {TagFieldValue{0, 0.0, TimePoint{}, TagState::OK}};
    }
    return batch;
}

// g++ 12 at -O2 and above, once std::variant's move is inlined into the
// loop below, reports the text alternative of a value made from a number as
// maybe uninitialised: the variant holds the number, and its move never
// reads the text. The warning comes from the standard library's header
// where it was inlined: it is silenced for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TagUpdateBatch nextBatch(std::vector<TagUpdate> const& templateBatch, double value) {
    auto batch = std::make_shared<std::vector<TagUpdate>>(templateBatch);
    auto const time = now();
    for (auto& update : *batch) update.values[0] = TagFieldValue{0, value, time, TagState::OK};
    return batch;
}
#pragma GCC diagnostic pop

void measureLogging(std::filesystem::path const& folder, std::vector<Figure>& figures) {
    LoggerUnderLoad logger(folder, 100);
    auto const& handler = logger.handler;
    auto const& core = logger.core;

    // Every 100 ms one shared batch with a new value of every tag.
    auto const templateBatch = makeTemplateBatch();
    auto const rowsBefore = rowCount(folder / "data-logger.db");
    auto const cpuStart = logger.cpuOfLoop();
    auto const start = Clock::now();
    std::size_t batches = 0;
    for (auto next = start; next - start < LOAD_DURATION; next += PERIOD, ++batches) {
        std::this_thread::sleep_until(next);
        auto shared = nextBatch(templateBatch, static_cast<double>(batches));
        handler->callInContext([core, shared] { core->onTagsUpdated(shared); });
    }
    // The scans that follow the last batch store what it brought.
    std::this_thread::sleep_for(5 * PERIOD);
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double const cpuSeconds = logger.cpuOfLoop() - cpuStart;
    auto const rows = rowCount(folder / "data-logger.db") - rowsBefore;
    // A scan takes the newest value per element since the one before: a
    // batch that arrives while a scan's timer runs late merges with the next.
    fmt::print("logging: {} rows of {} batches ({} values) in {:.2f} s, loop CPU {:.2f} s\n", rows, batches,
               batches * TAG_COUNT, seconds, cpuSeconds);
    figures.push_back({"rows written per second at the load", static_cast<double>(rows) / seconds, "rows/s"});
    figures.push_back({"data-logger thread CPU at that load", 100.0 * cpuSeconds / seconds, "%"});
    figures.push_back(
        {"rows per second of data-logger CPU at that load", static_cast<double>(rows) / cpuSeconds, "rows/s"});
}

// The same tags with scans back to back, and a producer that keeps
// BATCHES_AHEAD batches waiting on the loop: every scan finds a new value of
// every tag, so the logger's own work is the only limit.
void measureCapacity(std::filesystem::path const& folder, std::size_t heldBytes, std::vector<Figure>& figures) {
    // The shortest scan rate a definition may have: a scan of 10,000 rows
    // takes longer, so the scans follow each other without pause.
    LoggerUnderLoad logger(folder, 10, SQLiteLoggerDAO::Checkpoints::OwnThread, heldBytes);
    auto const& handler = logger.handler;
    auto const& core = logger.core;
    auto const templateBatch = makeTemplateBatch();

    struct Mark {
        Clock::time_point time;
        double cpu = 0;
        std::int64_t rows = 0;
        // The open group's rows are not stored yet: the commits' own count.
        SQLiteLoggerDAO::Figures dao;
    };
    // Taken on the loop between two of its functions, so no scan is half
    // counted; the writer's own connection sees every committed row.
    auto const mark = [&] {
        return handler->callInContextReturn<Mark>([&] {
            Mark taken{Clock::now(), threadSeconds(), 0, logger.dao->figures()};
            taken.rows = logger.dao->getDatabase().execAndGet("SELECT COUNT(*) FROM loggerValues").getInt64();
            return taken;
        });
    };
    std::atomic<std::size_t> taken{0};
    std::size_t offered = 0;
    auto const offer = [&] {
        auto shared = nextBatch(templateBatch, static_cast<double>(offered));
        ++offered;
        handler->callInContext([core, shared, &taken] {
            core->onTagsUpdated(shared);
            taken.fetch_add(1);
            taken.notify_one();
        });
    };
    // Keeps BATCHES_AHEAD batches waiting until the end.
    auto const feedUntil = [&](Clock::time_point end) {
        while (Clock::now() < end) {
            for (auto seen = taken.load(); offered - seen >= BATCHES_AHEAD; seen = taken.load()) taken.wait(seen);
            offer();
        }
    };
    // A first second fills the caches and the file's first pages.
    feedUntil(Clock::now() + std::chrono::seconds(1));
    auto const begin = mark();
    feedUntil(begin.time + CAPACITY_DURATION);
    auto const finish = mark();
    double const seconds = std::chrono::duration<double>(finish.time - begin.time).count();
    double const cpuSeconds = finish.cpu - begin.cpu;
    auto const rows = finish.rows - begin.rows;
    fmt::print("capacity: {} rows in {:.2f} s, loop CPU {:.2f} s, {} batches offered\n", rows, seconds, cpuSeconds,
               offered);
    figures.push_back(
        {"capacity: rows written per second (wall clock, sustained)", static_cast<double>(rows) / seconds, "rows/s"});
    figures.push_back({"capacity: data-logger thread CPU", 100.0 * cpuSeconds / seconds, "%"});
    // A group committed before its time writes the element index's pages
    // once more for the same rows.
    auto const commits = finish.dao.commits - begin.dao.commits;
    figures.push_back({"capacity: rows per commit",
                       static_cast<double>(finish.dao.rowsStored - begin.dao.rowsStored) /
                           static_cast<double>(std::max<std::uint64_t>(1, commits)),
                       "rows"});
    // The loop's functions count into this frame's counter: all of them run
    // before it goes.
    for (auto seen = taken.load(); seen < offered; seen = taken.load()) taken.wait(seen);
}

void measureTrendQuery(std::filesystem::path const& folder, std::vector<Figure>& figures) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{"data-logger"});
    auto dao = std::make_shared<SQLiteLoggerDAO>(std::make_unique<FolderPathProvider>(folder));
    LoggerDefinition definition;
    definition.id = "trend";
    definition.tags = {LoggerTag{"2_1_0", 0}, LoggerTag{"2_2_0", 0}};
    definition.scanRate = 1000;
    dao->setLoggerDefinitions({definition});
    auto const loggerId = dao->getMappedLoggerIds().at("trend");

    // One row every 100 ms, the two tags taking turns.
    auto const fillStart = Clock::now();
    std::vector<WriteRequest> batch;
    for (std::int64_t i = 0; i < QUERY_ROWS; ++i) {
        batch.push_back(WriteRequest{loggerId, i % 2 == 0 ? "2_1_0" : "2_2_0", static_cast<double>(i % 1000),
                                     TimePoint{std::chrono::milliseconds{1'700'000'000'000 + i * 100}}, ""});
        if (batch.size() == 10'000) {
            dao->writeValues(std::move(batch));
            batch.clear();
        }
    }
    double const fillSeconds = std::chrono::duration<double>(Clock::now() - fillStart).count();
    figures.push_back(
        {"rows inserted per second (batches of 10,000)", static_cast<double>(QUERY_ROWS) / fillSeconds, "rows/s"});

    auto core = startLogger(handler, dao, folder, definition);
    // 1,000 rows of 2_1_0 lie in 200 s; one point per step of 200 ms asked.
    std::vector<double> milliseconds;
    std::size_t points = 0;
    for (int q = 0; q < QUERIES; ++q) {
        LoggerRequest request;
        request.loggerId = "trend";
        request.tagId = "2_1_0";
        std::int64_t const from = 1'700'000'000'000 + (q * 997'000) % (QUERY_ROWS * 100 - 300'000);
        request.from = TimePoint{std::chrono::milliseconds{from}};
        request.to = request.from + std::chrono::milliseconds{199'999};
        request.valueCount = 1000;
        request.interpolateBoundaries = true;
        auto const begin = Clock::now();
        points = handler->callInContextReturn<std::size_t>([&] { return core->readPoints(request).size(); });
        milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    fmt::print("trend query: {} points per answer over {} rows, {} queries\n", points, QUERY_ROWS, QUERIES);
    figures.push_back(
        {"trend query of 1,000 points over 1,000,000 rows (median)", milliseconds[milliseconds.size() / 2], "ms"});
    figures.push_back({"trend query of 1,000 points over 1,000,000 rows (max)", milliseconds.back(), "ms"});

    // A retention turn with no delete interval and the file within its
    // bound: the look at the bound is all it does, every 30 s.
    std::vector<double> looks;
    for (int turn = 0; turn < 1000; ++turn) {
        auto const begin = Clock::now();
        handler->callInContextReturn<bool>(
            [&] { return dao->deleteOldValues(OstrelIot::DataLogger::DataLogger::RETENTION_TURN * 3 / 4); });
        looks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    std::sort(looks.begin(), looks.end());
    figures.push_back({"retention turn within the bound, the look at it (median, loop round trip included)",
                       looks[looks.size() / 2], "us"});
    handler->stop();
    core.reset();
    dao.reset();

    // The same file opened with a bound of half its bytes: the turns that
    // make room, each within its budget.
    std::uint64_t used = 0;
    {
        SQLite::Database file((folder / "data-logger.db").string(), SQLite::OPEN_READONLY);
        used = databaseBytes(file).used;
    }
    dao = std::make_shared<SQLiteLoggerDAO>(std::make_unique<FolderPathProvider>(folder),
                                            SQLiteLoggerDAO::Checkpoints::OwnThread, SQLiteLoggerDAO::MAX_HELD_ROWS,
                                            SQLiteLoggerDAO::MAX_HELD_BYTES, used / 2);
    auto const rowsBefore = dao->getDatabase().execAndGet("SELECT COUNT(*) FROM loggerValues").getInt64();
    std::vector<double> turns;
    // A turn's wall clock holds what the machine's other work takes of the
    // processor meanwhile; its own processor time and its waits (for the
    // disk, a lock) say what the turn itself costs the loop.
    double mostCpu = 0;
    double longestWaiting = 0;
    std::size_t waitingTurns = 0;
    auto held = dao->figures().retentionTurnsHeld;
    for (bool more = true; more;) {
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        double const cpuBefore = threadSeconds();
        auto const begin = Clock::now();
        more = dao->deleteOldValues(OstrelIot::DataLogger::DataLogger::RETENTION_TURN * 3 / 4);
        if (auto const heldNow = dao->figures().retentionTurnsHeld; heldNow != held) {
            // The log was being started over: the logger's next pass goes on
            // 30 s later, this one once the restart has had a moment. Not a
            // turn of the pass.
            held = heldNow;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            more = true;
            continue;
        }
        turns.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        mostCpu = std::max(mostCpu, (threadSeconds() - cpuBefore) * 1000);
        rusage after{};
        getrusage(RUSAGE_THREAD, &after);
        if (after.ru_nvcsw > before.ru_nvcsw) {
            ++waitingTurns;
            longestWaiting = std::max(longestWaiting, turns.back());
        }
    }
    double const roomSeconds = std::accumulate(turns.begin(), turns.end(), 0.0) / 1000;
    dao->commit();
    auto const rowsDeleted = rowsBefore - dao->getDatabase().execAndGet("SELECT COUNT(*) FROM loggerValues").getInt64();
    fmt::print("making room: {} bytes used, bound {}, {} rows deleted in {} turns\n", used, used / 2, rowsDeleted,
               turns.size());
    figures.push_back(
        {"making room in a file of 1,000,000 rows bounded at half its bytes: rows deleted per second of "
         "turns",
         static_cast<double>(rowsDeleted) / roomSeconds, "rows/s"});
    std::sort(turns.begin(), turns.end());
    figures.push_back({"making room: turn (median, budget 3 ms)", turns[turns.size() / 2], "ms"});
    figures.push_back({"making room: longest turn", turns.back(), "ms"});
    figures.push_back({"making room: most processor time of a turn", mostCpu, "ms"});
    figures.push_back(
        {"making room: turns that waited off the processor (disk, lock)", static_cast<double>(waitingTurns), "turns"});
    figures.push_back({"making room: longest turn that waited off the processor", longestWaiting, "ms"});
}

struct Options {
    std::chrono::seconds sustained{60};
    std::filesystem::path work = "/tmp/ostrel-bench-data-logger";
    bool sustainedOnly = false;
    bool capacityOnly = false;
    // The open group's bound in bytes in the capacity phase, to compare a
    // group committed before its time with one committed at it.
    std::size_t heldBytes = SQLiteLoggerDAO::MAX_HELD_BYTES;
    bool checkpointOnWriter = false;
    bool trendOnly = false;
};

constexpr std::int64_t START_ROWS = 50'000'000;

double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

double megabytesOf(std::filesystem::path const& file) {
    std::error_code error;
    auto const size = std::filesystem::file_size(file, error);
    return error ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

// The file a plant has after about 8 minutes at 100,000 rows/s: 5,000 scans
// of the 10,000 elements, ending a day ago, under the bench's logger. Rows
// go in without the index and the index is built at the end (a sort instead
// of 50,000,000 scattered inserts); the result is the same file the logger
// would have made, in minutes instead of hours. Kept under the work folder:
// about 3.5 GB, built once.
std::filesystem::path startFile(std::filesystem::path const& work) {
    auto const file = work / "start-50M.db";
    auto const done = work / "start-50M.done";
    if (std::filesystem::exists(done) && std::filesystem::exists(file)) return file;
    std::filesystem::create_directories(work);
    std::filesystem::remove(file);
    std::filesystem::remove(done);
    fmt::print("building the start file of {} rows in {} (once)\n", START_ROWS, file.string());
    auto const began = Clock::now();
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("PRAGMA journal_mode=OFF");
        db.exec("PRAGMA synchronous=OFF");
        db.exec("PRAGMA cache_size=-262144");
        db.exec("CREATE TABLE loggerValues(id TEXT, value, dateTime INTEGER, checksum TEXT, loggerId INTEGER)");
        db.exec("CREATE TABLE loggerIds(id TEXT PRIMARY KEY)");
        db.exec("INSERT INTO loggerIds(id) VALUES('bench')");
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < TAG_COUNT; ++i) ids.push_back(fmt::format("2_{}_0", i));
        std::int64_t const scans = START_ROWS / static_cast<std::int64_t>(TAG_COUNT);
        std::int64_t const end = now().time_since_epoch().count() - 86'400'000;
        SQLite::Statement insert(db, "INSERT INTO loggerValues VALUES(?, ?, ?, '', 1)");
        for (std::int64_t scan = 0; scan < scans; ++scan) {
            if (scan % 100 == 0) db.exec("BEGIN");
            std::int64_t const time = end - (scans - scan) * 100;
            for (std::size_t i = 0; i < TAG_COUNT; ++i) {
                insert.reset();
                insert.bindNoCopy(1, ids[i]);
                insert.bind(2, static_cast<double>(scan % 1000));
                insert.bind(3, time);
                insert.exec();
            }
            if (scan % 100 == 99 || scan + 1 == scans) db.exec("COMMIT");
        }
        fmt::print("rows in after {:.0f} s, building the index\n",
                   std::chrono::duration<double>(Clock::now() - began).count());
        db.exec("CREATE INDEX logger_id_idx ON loggerValues(id, loggerId, dateTime)");
        db.exec("PRAGMA journal_mode=WAL");
    }
    std::ofstream(done) << START_ROWS << "\n";
    fmt::print("start file built in {:.0f} s, {:.0f} MB\n", std::chrono::duration<double>(Clock::now() - began).count(),
               megabytesOf(file));
    return file;
}

// 10,000 tags every 100 ms for the whole phase, into a copy of the start
// file. Rows are counted by the table's newest rowid (a count of 50,000,000
// rows would take seconds); the marks are taken on the loop between two of
// its functions, so no scan is half counted.
void measureSustained(Options const& options, std::vector<Figure>& figures) {
    auto const start = startFile(options.work);
    auto const folder = options.work / "run";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(start, folder / "data-logger.db");
    auto const checkpoints = options.checkpointOnWriter ? SQLiteLoggerDAO::Checkpoints::WriterConnection
                                                        : SQLiteLoggerDAO::Checkpoints::OwnThread;
    std::optional<LoggerUnderLoad> logger;
    logger.emplace(folder, 100, checkpoints);
    // The writer scanned once when it was made; its scans follow every 100 ms.
    auto const firstScan = Clock::now();
    auto const& handler = logger->handler;
    auto const& core = logger->core;
    auto const templateBatch = makeTemplateBatch();
    struct Mark {
        Clock::time_point time;
        double cpu = 0;
        std::int64_t rowid = 0;
        std::uint64_t merged = 0;
    };
    auto const mark = [&] {
        return handler->callInContextReturn<Mark>([&] {
            return Mark{Clock::now(), threadSeconds(),
                        logger->dao->getDatabase().execAndGet("SELECT MAX(rowid) FROM loggerValues").getInt64(),
                        logger->factory->writeCycle().mergedScans()};
        });
    };
    auto next = firstScan + PERIOD / 2;
    std::size_t batches = 0;
    auto const offerUntil = [&](Clock::time_point end, double* maxWal) {
        for (; next < end; next += PERIOD, ++batches) {
            std::this_thread::sleep_until(next);
            auto shared = nextBatch(templateBatch, static_cast<double>(batches));
            handler->callInContext([core, shared] { core->onTagsUpdated(shared); });
            if (maxWal && batches % 10 == 0) *maxWal = std::max(*maxWal, megabytesOf(folder / "data-logger.db-wal"));
        }
    };
    // A first second fills the caches.
    offerUntil(firstScan + std::chrono::seconds(1), nullptr);
    auto const begin = mark();
    double maxWal = 0;
    offerUntil(begin.time + options.sustained, &maxWal);
    // The scan after the last batch.
    std::this_thread::sleep_until(next);
    auto const finish = mark();
    double const seconds = std::chrono::duration<double>(finish.time - begin.time).count();
    auto const rows = finish.rowid - begin.rowid;
    auto const daoFigures =
        handler->callInContextReturn<SQLiteLoggerDAO::Figures>([&] { return logger->dao->figures(); });
    double const rss = residentMegabytes();
    fmt::print("sustained: {} rows in {:.2f} s from a file of {} rows, {} batches offered, loop CPU {:.2f} s\n", rows,
               seconds, START_ROWS, batches, finish.cpu - begin.cpu);
    fmt::print(
        "sustained: {} commits, {} checkpoints ({}), {} writes held back for a checkpoint, {} attempts refused, log "
        "at most {:.0f} MB\n",
        daoFigures.commits, daoFigures.checkpoints,
        options.checkpointOnWriter ? "on the writer's connection" : "on their own thread", daoFigures.heldBackWrites,
        daoFigures.failedAttempts, maxWal);
    figures.push_back({"sustained: longest checkpoint",
                       std::chrono::duration<double, std::milli>(daoFigures.longestCheckpoint).count(), "ms"});
    figures.push_back({"rows_per_second_sustained", static_cast<double>(rows) / seconds, "rows/s"});
    figures.push_back({"scans_merged", static_cast<double>(finish.merged - begin.merged), "scans"});
    figures.push_back(
        {"max_commit_ms", std::chrono::duration<double, std::milli>(daoFigures.longestCommit).count(), "ms"});
    figures.push_back({"logger_cpu_percent", 100.0 * (finish.cpu - begin.cpu) / seconds, "%"});
    figures.push_back({"rss_mb", rss, "MB"});
    logger.reset();
    std::filesystem::remove_all(folder);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string const argument = argv[i];
        if (argument == "--sustained-seconds" && i + 1 < argc) {
            options.sustained = std::chrono::seconds(std::stol(argv[++i]));
        } else if (argument == "--work" && i + 1 < argc) {
            options.work = argv[++i];
        } else if (argument == "--sustained-only") {
            options.sustainedOnly = true;
        } else if (argument == "--capacity-only") {
            options.capacityOnly = true;
        } else if (argument == "--held-bytes" && i + 1 < argc) {
            options.heldBytes = std::stoul(argv[++i]);
        } else if (argument == "--checkpoint-on-writer") {
            options.checkpointOnWriter = true;
        } else if (argument == "--trend-only") {
            options.trendOnly = true;
        } else {
            fmt::print(stderr,
                       "usage: {} [--sustained-seconds N] [--work DIR] [--sustained-only] [--checkpoint-on-writer] "
                       "[--trend-only] [--capacity-only] [--held-bytes N]\n",
                       argv[0]);
            std::exit(2);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto const options = parseOptions(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    std::vector<Figure> figures;
    if (!options.sustainedOnly && !options.trendOnly) {
        if (!options.capacityOnly) {
            OstrelIot::Testing::TempDirectory folder;
            measureLogging(folder.path(), figures);
        }
        {
            OstrelIot::Testing::TempDirectory folder;
            measureCapacity(folder.path(), options.heldBytes, figures);
        }
    }
    if (!options.sustainedOnly && !options.capacityOnly) {
        OstrelIot::Testing::TempDirectory folder;
        measureTrendQuery(folder.path(), figures);
    }
    if (!options.trendOnly && !options.capacityOnly) measureSustained(options, figures);
    fmt::print(
        "targets: capacity >= 200000 rows/s (wall clock, sustained), trend query < 200 ms, "
        "rows_per_second_sustained >= 100000 with scans_merged 0, logger_cpu_percent < 60\n");
    for (auto const& figure : figures) fmt::print("{}: {:.1f} {}\n", figure.name, figure.value, figure.unit);
    return 0;
}
