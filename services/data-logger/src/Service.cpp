#include "ostrel/data-logger/Service.hpp"

#include "ChecksumHelper.hpp"
#include "DataLogger.hpp"
#include "HeldValueBytes.hpp"
#include "LoggerWriter.hpp"
#include "SQLiteLoggerDAO.hpp"
#include "TagBatchInbox.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/NoProjectException.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/core/SQLiteDatabasePathProvider.hpp"
#include "ostrel/core/WaitForStart.hpp"

#include <spdlog/spdlog.h>

#include <future>
#include <stdexcept>

namespace OstrelIot::DataLogger {

namespace {

std::unique_ptr<ProjectHelper> makeProjectHelper() {
    return std::make_unique<ProjectHelper>(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                                           std::make_unique<DirectoryHelper>());
}

// The row checksum's constant: rows verify only with the constant they were
// written with, so an installation may keep the one its rows carry.
std::shared_ptr<ChecksumHelper const> makeChecksum(ConfigurationMap const& configuration) {
    auto constant =
        ConfigurationHelper::readStringDefault(configuration, "checksumConstant", ChecksumHelper::DEFAULT_CONSTANT);
    if (!ChecksumHelper::isValidConstant(constant)) {
        spdlog::warn("data-logger: \"checksumConstant\" must be five upper-case letters; using {}",
                     ChecksumHelper::DEFAULT_CONSTANT);
        constant = ChecksumHelper::DEFAULT_CONSTANT;
    }
    return std::make_shared<ChecksumHelper const>(constant);
}

}  // namespace

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

Service::Service()
    : held(std::make_shared<HeldValueBytes>()),
      inbox(std::make_unique<TagBatchInbox>(TagBatchInbox::MAX_HELD_VALUES, HeldValueBytes::BOUND,
                                            [held = held] { return held->rows.load(std::memory_order_relaxed); })) {}

Service::~Service() = default;

void Service::start(ConfigurationMap const& configuration) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    std::unique_ptr<DataLogger> core;
    std::string failure;
    try {
        // Below a mebibyte the values would hardly have room beside the
        // index: such a setting is taken for a mistake.
        auto const maxDatabaseBytes = ConfigurationHelper::readNumberInRange<std::uint64_t>(
            configuration, MAX_DATABASE_BYTES_KEY, DatabaseByteBound::MIN_BYTES, UINT64_MAX,
            SQLiteLoggerDAO::DEFAULT_MAX_DATABASE_BYTES,
            "data-logger");
        auto dao = std::make_shared<SQLiteLoggerDAO>(
            std::make_unique<SQLiteDatabasePathProvider>(makeProjectHelper(), std::make_unique<DirectoryHelper>()),
            SQLiteLoggerDAO::Checkpoints::OwnThread, SQLiteLoggerDAO::MAX_HELD_ROWS, HeldValueBytes::BOUND,
            maxDatabaseBytes, DatabaseByteBound::Available{},
            SQLiteLoggerDAO::Beside{held, [inbox = inbox.get()] { return inbox->heldBytes(); }});
        auto checksum = makeChecksum(configuration);
        auto writerFactory = std::make_unique<LoggerWriterFactory>(dao, handler, checksum);
        // The runtime file is written on a thread of its own, so that the
        // logger's loop and the tag editor never wait behind a write.
        core = std::make_unique<DataLogger>(broker, configuration, dao, handler, std::make_unique<FileHandling>(),
                                            makeProjectHelper(), std::move(writerFactory), std::move(checksum),
                                            std::make_shared<ServiceAsioHandler>(ServiceName{"logger-files"}));
        core->onRoutesChanged(
            [inbox = inbox.get()](DataLogger::RoutedTags tags) { inbox->mergeOnly(std::move(tags)); });
    } catch (NoProjectException const&) {
        spdlog::warn("data-logger: Couldn't start because no project is loaded");
        failure = "no project is loaded";
    } catch (std::exception const& error) {
        spdlog::error("data-logger: {}", error.what());
        failure = error.what();
    }
    runtime.start(std::move(handler), std::move(core), std::move(failure));
    // A turn asked of the loop before this start never came.
    inbox->clear();
}

// Batches published before the stop may still wait on the loop, which drops
// what it has not run when it stops: one query behind them lets them in, and
// the core's last scan at its destruction stores them ahead of the stop rows.
void Service::stop() {
    runtime.query<bool>([](DataLogger&) { return true; });
    runtime.stop();
    inbox->clear();
}

ConfigurationMap Service::defaultConfig() const {
    return {{"writeBufferTime", TagValue{3000}},
            {DataLogger::MAX_LOGGER_ELEMENTS_KEY, DataLogger::DEFAULT_MAX_LOGGER_ELEMENTS}};
}

bool Service::started() const { return runtime.started(); }

std::string Service::startFailure() const { return runtime.startFailure(); }

ConfigurationMap Service::currentConfig() const {
    return runtime.query<ConfigurationMap>([](DataLogger& core) { return core.getConfiguration(); });
}

void Service::setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) {
    runtime.post([definitions](DataLogger& core) { core.setLoggerDefinitions(definitions); });
}

std::vector<LoggerDefinition> Service::getCurrentLoggerDefinitions() {
    return runtime.query<std::vector<LoggerDefinition>>(
        [](DataLogger& core) { return core.getCurrentLoggerDefinitions(); });
}

std::vector<LoggerPoint> Service::readPoints(LoggerRequest const& request) {
    return runtime.query<std::vector<LoggerPoint>>([&request](DataLogger& core) { return core.readPoints(request); });
}

GroupedTrendExportData Service::getGroupedTrendExportData(TimePoint from, TimePoint to,
                                                          std::vector<std::string> const& tagIds) {
    return runtime.query<GroupedTrendExportData>(
        [from, to, &tagIds](DataLogger& core) { return core.getGroupedTrendExportData(from, to, tagIds); });
}

std::vector<std::string> Service::getTrendExportTagIds(TimePoint from, TimePoint to,
                                                       std::vector<std::string> const& tagIds) {
    return runtime.query<std::vector<std::string>>(
        [from, to, &tagIds](DataLogger& core) { return core.getTrendExportTagIds(from, to, tagIds); });
}

GroupedTrendExportData Service::getGroupedTrendExportSlice(TimePoint from, TimePoint to,
                                                           std::vector<std::string> const& tagIds,
                                                           std::size_t maxTimes) {
    return runtime.query<GroupedTrendExportData>([from, to, &tagIds, maxTimes](DataLogger& core) {
        return core.getGroupedTrendExportSlice(from, to, tagIds, maxTimes);
    });
}

// Without waiting for the start or the disk: the caller may be a loop. A
// logger that is not running answers at once that nothing was saved.
void Service::changeLoggerDefinitions(LoggerDefinitionEdit edit, LoggerDefinitionChangeAnswer done) {
    auto change = [edit = std::move(edit), done](DataLogger& core) mutable {
        core.change(std::move(edit), std::move(done));
    };
    runtime.post(std::move(change), [done] { done({}); });
}

// The operations that wait, for callers that are no loop: the change as the
// tag editor makes it, with the caller waiting for its answer, which comes
// once the change is on disk and in force. A change not made raises, so that
// no caller takes it for done: std::invalid_argument with the reason for a
// refusal, std::runtime_error when it was not saved or not taken in.
LoggerDefinitionChangeResult Service::changeAndWait(LoggerDefinitionEdit edit) {
    auto result = waitForChange<LoggerDefinition>(
        [&](LoggerDefinitionChangeAnswer done) { changeLoggerDefinitions(std::move(edit), std::move(done)); });
    using Outcome = LoggerDefinitionChangeResult::Outcome;
    if (result.outcome == Outcome::Refused) {
        throw std::invalid_argument(result.reason.empty() ? "the logger definition was refused"
                                                          : "the logger definition was refused: " + result.reason);
    }
    if (result.outcome == Outcome::NotSaved) throw std::runtime_error("the logger definition change was not made");
    return result;
}

void Service::updateLoggerDefinition(LoggerDefinition const& definition) {
    changeAndWait({LoggerDefinitionEdit::Kind::Update, {definition}, {}});
}

LoggerDefinition Service::addLoggerDefinition(LoggerDefinition const& definition) {
    waitForStart(*this);
    auto result = changeAndWait({LoggerDefinitionEdit::Kind::Create, {definition}, {}});
    return std::move(result.definitions.at(0));
}

void Service::deleteLoggerDefinition(std::string const& id) {
    changeAndWait({LoggerDefinitionEdit::Kind::Remove, {}, id});
}

std::size_t Service::changesWaitingForDisk() const {
    return runtime.query<std::size_t>([](DataLogger& core) { return core.changesWaitingForDisk(); });
}

std::shared_ptr<ServiceAsioHandler> Service::fileWriter() const {
    return runtime.query<std::shared_ptr<ServiceAsioHandler>>([](DataLogger& core) { return core.writerLoop(); });
}

// The batch is shared with every other subscriber: the inbox keeps a share,
// never a copy, and bounds what a loop that falls behind makes it hold.
void Service::tagsUpdated(TagUpdateBatch const& updates) {
    if (!runtime.started() || !inbox->add(updates)) return;
    runtime.post([inbox = inbox.get()](DataLogger& core) {
        for (auto const& batch : inbox->take()) core.onTagsUpdated(batch);
    });
}

void Service::tagDefinitionListUpdated(TagDefinitionList const& definitions) {
    runtime.postNewest(definitionsWaiting, definitions,
                       [](DataLogger& core, TagDefinitionList newest) { core.onTagDefinitionsUpdated(newest); });
}

}  // namespace OstrelIot::DataLogger
