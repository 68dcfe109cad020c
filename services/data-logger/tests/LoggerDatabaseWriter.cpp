// Logs 10,000 elements every 100 ms into the database of a folder, as the
// service does (its loop, its definition list, a writer from its factory,
// the database), and
// reports on standard output every scan it handed to the database as
// "wrote <time>" and every commit as "committed <time of the newest row>", so
// that a test can kill it at any moment and check what the file kept.
#include "LoggerDatabaseFixture.hpp"

#include "ChecksumHelper.hpp"
#include "LoggerWriter.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>

using namespace OstrelIot;
using namespace OstrelIot::DataLogger;

namespace {

constexpr int ELEMENTS = 10'000;
constexpr unsigned long long PERIOD_MS = 100;

void say(std::string const& line) {
    // One write per line: a kill never leaves half a line in the pipe.
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::_Exit(3);
}

// The database as the writers see it, telling what it was given and what it
// committed.
class ReportingDao final : public ILoggerDAO {
public:
    explicit ReportingDao(std::shared_ptr<SQLiteLoggerDAO> dao) : dao(std::move(dao)) {}

    void setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) override {
        dao->setLoggerDefinitions(definitions);
    }
    void writeValues(std::vector<WriteRequest> requests) override {
        if (requests.empty()) return;
        auto const time = requests.front().dateTime.time_since_epoch().count();
        dao->writeValues(std::move(requests));
        newest = time;
        say(fmt::format("wrote {}\n", newest));
        reportCommit();
    }
    void commit() override {
        dao->commit();
        reportCommit();
    }
    std::optional<Clock::time_point> commitDue() const override { return dao->commitDue(); }
    std::vector<bool> alreadyStored(std::vector<WriteRequest const*> const& rows, Clock::duration budget) override {
        return dao->alreadyStored(rows, budget);
    }
    void logStop(std::vector<std::string> const& ids, TimePoint time) override { dao->logStop(ids, time); }
    void keepAlive() override { dao->keepAlive(); }
    bool stopRowsLeft() const override { return dao->stopRowsLeft(); }
    bool writeStopRows(Clock::duration budget) override { return dao->writeStopRows(budget); }
    std::vector<LoggerPoint> getByTimeSpan(std::string const& id, std::uint32_t loggerId, TimePoint from, TimePoint to,
                                           bool withBoundaries) override {
        return dao->getByTimeSpan(id, loggerId, from, to, withBoundaries);
    }
    GroupedValues getGroupedByTimeStamp(TimePoint from, TimePoint to, std::vector<std::string> const& ids) override {
        return dao->getGroupedByTimeStamp(from, to, ids);
    }
    GroupedValues getGroupedSlice(TimePoint from, TimePoint to, std::vector<std::string> const& ids,
                                  std::size_t maxTimes) override {
        return dao->getGroupedSlice(from, to, ids, maxTimes);
    }
    std::vector<std::string> idsWithValues(TimePoint from, TimePoint to, std::vector<std::string> const& ids) override {
        return dao->idsWithValues(from, to, ids);
    }
    bool deleteOldValues(Clock::duration budget) override { return dao->deleteOldValues(budget); }
    std::map<std::string, std::uint32_t> getMappedLoggerIds() override { return dao->getMappedLoggerIds(); }

private:
    void reportCommit() {
        if (newest != reported && !dao->commitDue()) {
            say(fmt::format("committed {}\n", newest));
            reported = newest;
        }
    }

    std::shared_ptr<SQLiteLoggerDAO> dao;
    std::int64_t newest = 0;
    std::int64_t reported = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fmt::print(stderr, "usage: {} <folder>\n", argv[0]);
        return 2;
    }
    spdlog::set_level(spdlog::level::warn);
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{"data-logger"});
    auto dao = std::make_shared<ReportingDao>(std::make_shared<SQLiteLoggerDAO>(
        std::make_unique<OstrelIot::DataLogger::Testing::FolderPathProvider>(argv[1])));
    LoggerWriterFactory factory(dao, handler, std::make_shared<ChecksumHelper const>());
    StopRowTurns stopRowTurns(dao, handler);
    std::vector<std::string> ids;
    std::vector<LoggerTag> tags;
    for (int i = 0; i < ELEMENTS; ++i) {
        ids.push_back(fmt::format("2_{}_0", i));
        tags.push_back(LoggerTag{ids.back(), 0});
    }
    // As the service at its start: the list first (a run killed before gets
    // its stop rows from here on, in turns of the loop), then the writer
    // under the list's number.
    auto writer = handler->callInContextReturn<std::shared_ptr<ILoggerWriter>>([&] {
        LoggerDefinition definition;
        definition.id = "levels";
        definition.tags = tags;
        definition.scanRate = PERIOD_MS;
        dao->setLoggerDefinitions({definition});
        stopRowTurns.follow();
        auto const number = dao->getMappedLoggerIds().at(definition.id);
        return std::shared_ptr<ILoggerWriter>(factory.create(tags, number, PERIOD_MS, false, true));
    });
    // A new value of every element every period, as a driver's batches bring them.
    double value = 0;
    // Started from the loop: the cycle's first run happens on the calling thread.
    handler->callInContext([&] {
        handler->callInContextCyclic(PERIOD_MS, [&] {
            auto const time = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
            value += 1;
            for (auto const& id : ids) writer->setValue(id, TagFieldValue{0, value, time, TagState::OK});
            return true;
        });
    });
    say("ready\n");
    for (;;) ::pause();
}
