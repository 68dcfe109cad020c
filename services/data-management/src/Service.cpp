#include "ostrel/data-management/Service.hpp"

#include "DataManagement.hpp"
#include "SQLiteDataManagementDAO.hpp"
#include "TagValueStore.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/NoProjectException.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/core/SQLiteDatabasePathProvider.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace OstrelIot::DataManagement {

namespace {

std::unique_ptr<ISQLiteDatabasePathProvider> programPathProvider() {
    return std::make_unique<SQLiteDatabasePathProvider>(
        std::make_unique<ProjectHelper>(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                                        std::make_unique<DirectoryHelper>()),
        std::make_unique<DirectoryHelper>());
}

}  // namespace

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

Service::Service() : Service(&programPathProvider) {}

Service::Service(PathProviderFactory pathProviderFactory) : pathProviderFactory(std::move(pathProviderFactory)) {}

Service::~Service() = default;

void Service::start(ConfigurationMap const& configuration) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    std::unique_ptr<DataManagement> core;
    std::string failure;
    try {
        if (!broker) throw std::logic_error("Couldn't start without a broker");
        auto tagValueStore = std::make_shared<TagValueStore>();
        // Below a mebibyte the records would hardly have room beside the
        // definitions: such a setting is taken for a mistake.
        auto const maxDatabaseBytes = ConfigurationHelper::readNumberInRange<std::uint64_t>(
            configuration, MAX_DATABASE_BYTES_KEY, 1024 * 1024, UINT64_MAX,
            SQLiteDataManagementDAO::DEFAULT_MAX_DATABASE_BYTES, "data-management");
        auto dao = std::make_shared<SQLiteDataManagementDAO>(pathProviderFactory(), tagValueStore, maxDatabaseBytes);
        core = std::make_unique<DataManagement>(broker, std::move(dao), std::move(tagValueStore), handler);
    } catch (NoProjectException const&) {
        spdlog::warn("data-management: Couldn't start because no project is loaded");
        failure = "no project is loaded";
    } catch (std::exception const& error) {
        spdlog::error("data-management: {}", error.what());
        failure = error.what();
    }
    if (!core) {
        // A start that could not build the manager drops every request but
        // keeps its loop, as a started one would.
        runtime.start(nullptr, nullptr, std::move(failure));
        idleLoop = std::move(handler);
        return;
    }
    idleLoop.reset();
    batchesWaiting.clear();
    runtime.start(std::move(handler), std::move(core));
}

void Service::stop() {
    runtime.stop();
    if (idleLoop) idleLoop->stop();
}

bool Service::started() const { return runtime.started(); }

std::string Service::startFailure() const { return runtime.startFailure(); }

// One-way requests: queued in call order, dropped while not started. A
// failure on the loop (a database error, a malformed element id) is logged
// there as "data-management: ..." and the loop goes on.
// The record tables change once no edit is open, and the views after
// them, in the order handed in.
void Service::setDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) {
    runtime.post([definitions](DataManagement& core) {
        core.whenFree([&core, definitions] { core.setDataManagementDefinitions(definitions); }, {});
    });
}

void Service::setDataViewDefinitions(std::vector<DataViewDefinition> const& definitions) {
    runtime.post([definitions](DataManagement& core) {
        core.whenFree([&core, definitions] { core.setDataViewDefinitions(definitions); }, {});
    });
}

// Runs a record request on the loop and tells done whether it did what it
// asked; a failure is then logged by the loop as any other. A change is
// told as done once it is on the disk: its commit is not synced on the loop,
// which goes on with other work until the sync behind it has ended and done
// runs there. A service that is not running answers at once that nothing
// was done, a stop so answers a request it leaves unrun, and a change whose
// sync it meets after the stop's last sync: a caller that answers a client
// must not be left without an answer. A change waits while an edit of many
// rows is open (DataManagement::whenFree): what `arrive` takes when the
// request reaches the loop (a save's values) is taken then, the request it
// returns runs once the edit has ended. A load runs at once, reading the
// records as committed: it may or may not see a change that is not
// answered yet, as ever, and always sees one that is.
enum class RecordRequest { Reads, Changes };

namespace {

// What a caller hears of a request the service could not take up.
// A service not running, or stopping before the request ran.
constexpr auto NOT_RUNNING = "the data management is not running, nothing was done";
constexpr auto NOT_SYNCED = "the change could not be written to the disk";

Service::Outcome failed(std::exception_ptr const& error) {
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& failure) {
        return {fmt::format("the request failed: {}", cutForLog(failure.what()))};
    } catch (...) {
        return {"the request failed"};
    }
}

}  // namespace

static void answerRecordRequest(DataManagement& core, Service::RecordSaved const& done, RecordRequest kind,
                                Service::Outcome const& outcome) {
    if (!done) return;
    if (outcome.done() && kind == RecordRequest::Changes) {
        core.whenSynced([done](bool synced) { done(synced ? Service::Outcome{} : Service::Outcome{NOT_SYNCED}); });
    } else {
        done(outcome);
    }
}

template <class Arrive>
static void runRecordRequest(ServiceRuntime<DataManagement> const& runtime, Service::RecordSaved done,
                             RecordRequest kind, Arrive arrive) {
    auto unrun = [done] {
        if (done) done({NOT_RUNNING});
    };
    auto run = [done, kind, unrun, arrive = std::move(arrive)](DataManagement& core) mutable {
        std::function<Service::Outcome(DataManagement&)> request;
        try {
            request = arrive(core);
        } catch (...) {
            if (done) done(failed(std::current_exception()));
            throw;
        }
        auto work = [&core, done, kind, request = std::move(request)] {
            Service::Outcome outcome;
            try {
                outcome = request(core);
            } catch (...) {
                if (done) done(failed(std::current_exception()));
                throw;
            }
            answerRecordRequest(core, done, kind, outcome);
        };
        if (kind == RecordRequest::Reads) {
            work();
        } else {
            core.whenFree(std::move(work), unrun);
        }
    };
    runtime.post(std::move(run), unrun);
}

void Service::writeToDatabase(std::string const& tableId, std::string const& recordName, std::string const& userName,
                              RecordSaved done, std::optional<std::uint32_t> sessionId) {
    // The values are the tags' when the save reaches the loop, also when it
    // then waits for an edit.
    runRecordRequest(runtime, std::move(done), RecordRequest::Changes,
                     [tableId, recordName, userName, sessionId](DataManagement& records) {
                         return [tableId, recordName, userName, sessionId,
                                 values = records.valuesToSave(tableId, sessionId)](DataManagement& records) {
                             return records.writeToDatabase(tableId, recordName, userName, sessionId, values);
                         };
                     });
}

void Service::readFromDatabase(std::string const& tableId, std::string const& recordName, RecordSaved done,
                               std::optional<std::uint32_t> sessionId) {
    runRecordRequest(runtime, std::move(done), RecordRequest::Reads, [tableId, recordName, sessionId](DataManagement&) {
        return [tableId, recordName, sessionId](DataManagement& records) {
            return records.readFromDatabase(tableId, recordName, sessionId);
        };
    });
}

void Service::deleteFromDatabase(std::string const& tableId, std::string const& recordName, RecordSaved done) {
    runRecordRequest(runtime, std::move(done), RecordRequest::Changes, [tableId, recordName](DataManagement&) {
        return
            [tableId, recordName](DataManagement& records) { return records.deleteFromDatabase(tableId, recordName); };
    });
}

void Service::updateRecords(std::string const& viewId, std::vector<std::map<std::string, TagValue>> const& rows,
                            std::string const& userName, RecordSaved done) {
    auto unrun = [done] {
        if (done) done({NOT_RUNNING});
    };
    auto run = [viewId, rows, userName, done, unrun](DataManagement& core) mutable {
        core.whenFree(
            [&core, viewId = std::move(viewId), rows = std::move(rows), userName = std::move(userName), done,
             unrun]() mutable {
                core.updateRecords(
                    viewId, rows, userName,
                    [&core, done](Outcome const& outcome) {
                        answerRecordRequest(core, done, RecordRequest::Changes, outcome);
                    },
                    unrun);
            },
            unrun);
    };
    runtime.post(std::move(run), unrun);
}

void Service::tagsUpdated(TagUpdateBatch const& updates) {
    // The batch is shared with every other subscriber: a share, never a copy,
    // held for the loop within the holder's bound in bytes.
    runtime.postBatch(batchesWaiting, updates,
                      [](DataManagement& core, TagUpdateBatch const& batch) { core.tagsUpdated(batch); });
}

// Queries: a failure on the loop reaches the waiting caller as an empty list
// and a logged line, never as a caller left waiting.
template <class T, class Fn>
static T queryOrEmpty(ServiceRuntime<DataManagement> const& runtime, Fn fn) {
    try {
        return runtime.query<T>(fn);
    } catch (std::exception const& error) {
        spdlog::error("data-management: {}", error.what());
        return T{};
    }
}

std::vector<DataManagementDefinition> Service::getDataManagementDefinitions() {
    return queryOrEmpty<std::vector<DataManagementDefinition>>(
        runtime, [](DataManagement& core) { return core.getDataManagementDefinitions(); });
}

std::vector<DataViewDefinition> Service::getDataViewDefinitions() {
    return queryOrEmpty<std::vector<DataViewDefinition>>(
        runtime, [](DataManagement& core) { return core.getDataViewDefinitions(); });
}

std::vector<DmItem> Service::getVeryAllDmItems() {
    return queryOrEmpty<std::vector<DmItem>>(runtime, [](DataManagement& core) { return core.getVeryAllDmItems(); });
}

}  // namespace OstrelIot::DataManagement
