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
#include "ChecksumHelper.hpp"
#include "DataLogger.hpp"
#include "LoggerWriter.hpp"
#include "SQLiteLoggerDAO.hpp"

#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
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
                                               std::filesystem::path const& folder, LoggerDefinition const& definition) {
    return handler->callInContextReturn<std::shared_ptr<class DataLogger>>([&] {
        auto checksum = std::make_shared<ChecksumHelper const>();
        auto made = std::make_shared<class DataLogger>(
            nullptr, ConfigurationMap{}, dao, handler, std::make_unique<FileHandling>(),
            std::make_unique<FixedProject>(folder), std::make_unique<LoggerWriterFactory>(dao, handler, checksum),
            checksum);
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

    LoggerUnderLoad(std::filesystem::path const& folder, std::uint64_t scanRate)
        : dao(std::make_shared<SQLiteLoggerDAO>(std::make_unique<FolderPathProvider>(folder))) {
        LoggerDefinition definition;
        definition.id = "bench";
        definition.scanRate = scanRate;
        for (std::size_t i = 0; i < TAG_COUNT; ++i) definition.tags.push_back(LoggerTag{fmt::format("2_{}_0", i), 0});
        core = startLogger(handler, dao, folder, definition);
    }
    ~LoggerUnderLoad() {
        handler->stop();
        core.reset();
    }
    double cpuOfLoop() const { return handler->callInContextReturn<double>([] { return threadSeconds(); }); }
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

TagUpdateBatch nextBatch(std::vector<TagUpdate> const& templateBatch, double value) {
    auto batch = std::make_shared<std::vector<TagUpdate>>(templateBatch);
    auto const time = now();
    for (auto& update : *batch) update.values[0] = TagFieldValue{0, value, time, TagState::OK};
    return batch;
}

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
    figures.push_back({"rows per second of data-logger CPU at that load", static_cast<double>(rows) / cpuSeconds,
                       "rows/s"});
}

// The same tags with scans back to back, and a producer that keeps
// BATCHES_AHEAD batches waiting on the loop: every scan finds a new value of
// every tag, so the logger's own work is the only limit.
void measureCapacity(std::filesystem::path const& folder, std::vector<Figure>& figures) {
    LoggerUnderLoad logger(folder, 1);
    auto const& handler = logger.handler;
    auto const& core = logger.core;
    auto const templateBatch = makeTemplateBatch();

    struct Mark {
        Clock::time_point time;
        double cpu = 0;
        std::int64_t rows = 0;
    };
    // Taken on the loop between two of its functions, so no scan is half
    // counted; the writer's own connection sees every committed row.
    auto const mark = [&] {
        return handler->callInContextReturn<Mark>([&] {
            Mark taken{Clock::now(), threadSeconds(), 0};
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
    figures.push_back({"capacity: rows written per second (wall clock, sustained)", static_cast<double>(rows) / seconds,
                       "rows/s"});
    figures.push_back({"capacity: data-logger thread CPU", 100.0 * cpuSeconds / seconds, "%"});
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
            dao->writeValues(batch);
            batch.clear();
        }
    }
    double const fillSeconds = std::chrono::duration<double>(Clock::now() - fillStart).count();
    figures.push_back({"rows inserted per second (batches of 10,000)", static_cast<double>(QUERY_ROWS) / fillSeconds,
                       "rows/s"});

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
    figures.push_back({"trend query of 1,000 points over 1,000,000 rows (median)", milliseconds[milliseconds.size() / 2],
                       "ms"});
    figures.push_back({"trend query of 1,000 points over 1,000,000 rows (max)", milliseconds.back(), "ms"});
    handler->stop();
    core.reset();
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::warn);
    std::vector<Figure> figures;
    {
        OstrelIot::Testing::TempDirectory folder;
        measureLogging(folder.path(), figures);
    }
    {
        OstrelIot::Testing::TempDirectory folder;
        measureCapacity(folder.path(), figures);
    }
    {
        OstrelIot::Testing::TempDirectory folder;
        measureTrendQuery(folder.path(), figures);
    }
    fmt::print("targets: capacity >= 200000 rows/s (wall clock, sustained), trend query < 200 ms\n");
    for (auto const& figure : figures) fmt::print("{}: {:.1f} {}\n", figure.name, figure.value, figure.unit);
    return 0;
}
