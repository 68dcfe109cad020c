#include "ostrel/alert-notifier/Service.hpp"

#include "AlertNotifier.hpp"
#include "SQLiteAlertDAO.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/NoProjectException.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/core/SQLiteDatabasePathProvider.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::AlertNotifier {

namespace {

std::unique_ptr<ProjectHelper> projectHelper() {
    return std::make_unique<ProjectHelper>(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                                           std::make_unique<DirectoryHelper>());
}

// The object graph of one start: the alert database, the stores and the
// handlers shared between the core and the trigger handling.
std::unique_ptr<AlertNotifier> buildCore(std::shared_ptr<ServiceAsioHandler> const& handler,
                                         std::shared_ptr<IBroker> const& broker,
                                         ConfigurationMap const& configuration) {
    // Below a mebibyte the log would hardly hold a day of a few alerts beside
    // the definitions' versions: such a setting is taken for a mistake.
    auto const maxDatabaseBytes = ConfigurationHelper::readNumberInRange<std::uint64_t>(
        configuration, Service::MAX_DATABASE_BYTES_KEY, DatabaseByteBound::MIN_BYTES, UINT64_MAX,
        SQLiteAlertDAO::DEFAULT_MAX_DATABASE_BYTES, "alert-notifier");
    auto alertDao = std::make_shared<SQLiteAlertDAO>(
        std::make_unique<SQLiteDatabasePathProvider>(projectHelper(), std::make_unique<DirectoryHelper>()),
        SQLiteAlertDAO::Clock{}, maxDatabaseBytes);
    auto currentAlerts = std::make_shared<CurrentAlertsStore>();
    auto currentValues = std::make_shared<CurrentValueStore>();
    auto textValues = std::make_shared<TextTagValueStore>(currentAlerts);
    auto systemVariables = std::make_shared<AlertSystemVariablesHandler>(currentValues, currentAlerts, broker);
    auto publisher = std::make_shared<AlertEventPublisher>(broker, currentAlerts, systemVariables);
    auto waitingBounds = std::make_shared<WaitingAlertBounds>(
        publisher, currentAlerts, alertDao, std::make_unique<AlertStateChangeHandler>(publisher, currentAlerts));
    auto updateHandler = std::make_unique<AlertTagUpdateHandler>(
        publisher, std::make_unique<CurrentValueStore>(), currentAlerts, alertDao,
        std::make_unique<AlertStateChangeHandler>(publisher, currentAlerts), textValues, waitingBounds);
    return std::make_unique<AlertNotifier>(
        AlertNotifierParts{broker, configuration, projectHelper(), std::make_unique<FileHandling>(), alertDao, handler,
                           std::move(updateHandler), currentAlerts, currentValues,
                           std::make_unique<AlertStateChangeHandler>(publisher, currentAlerts), systemVariables,
                           textValues, publisher, LOADED_ENDED_ALERT_BYTES, waitingBounds, RETENTION_TURN});
}

}  // namespace

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

Service::~Service() = default;

void Service::start(ConfigurationMap const& configuration) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    std::unique_ptr<AlertNotifier> core;
    std::string failure;
    try {
        // Everything the core does goes through the broker.
        if (!broker) throw std::runtime_error("No broker to reach the other services");
        core = buildCore(handler, broker, configuration);
        core->startDeleter();
    } catch (NoProjectException const&) {
        spdlog::warn("alert-notifier: Couldn't start because no project is loaded");
        failure = "no project is loaded";
        core.reset();
    } catch (std::exception const& error) {
        spdlog::error("alert-notifier: {}", error.what());
        failure = error.what();
        core.reset();
    }
    batchesWaiting.clear();
    runtime.start(std::move(handler), std::move(core), std::move(failure));
}

void Service::stop() { runtime.stop(); }

bool Service::started() const { return runtime.started(); }

std::string Service::startFailure() const { return runtime.startFailure(); }

ConfigurationMap Service::currentConfig() const {
    return runtime.query<ConfigurationMap>([](AlertNotifier& core) { return core.getConfiguration(); });
}

void Service::setAlertDefinitions(std::vector<AlertDefinition> const& definitions) {
    // The one copy the notifier keeps, made here: the loop takes it as it is.
    auto list = std::make_shared<std::vector<AlertDefinition> const>(definitions);
    runtime.post(
        [list = std::move(list)](AlertNotifier& core) mutable { core.setAlertDefinitionList(std::move(list)); });
}

namespace {

// A request the stopped notifier never takes changes nothing: one that a
// stop leaves unrun is told so as well.
void notRunning(IAlertService::Changed const& done) {
    if (done) done(IAlertService::Outcome{"The alert notifier is not running"});
}

}  // namespace

void Service::acknowledge(std::vector<AlertRequest> const& requests, std::optional<std::string> const& comment,
                          Changed done) {
    runtime.post([requests, comment, done](AlertNotifier& core) { core.acknowledge(requests, comment, done); },
                 [done] { notRunning(done); });
}

void Service::setGone(std::vector<AlertRequest> const& requests, Changed done) {
    runtime.post([requests, done](AlertNotifier& core) { core.setGone(requests, done); }, [done] { notRunning(done); });
}

std::vector<Alert> Service::getActiveAlarms() {
    return runtime.query<std::vector<Alert>>([](AlertNotifier& core) { return core.getActiveAlarms(); });
}

std::vector<Alert> Service::getAllCurrentAlarms() {
    return runtime.query<std::vector<Alert>>([](AlertNotifier& core) { return core.getAllCurrentAlarms(); });
}

std::vector<Alert> Service::getAllAlarms() {
    return runtime.query<std::vector<Alert>>([](AlertNotifier& core) { return core.getAllAlarms(); });
}

void Service::tagsUpdated(TagUpdateBatch const& updates) {
    // The batch is shared with every other subscriber: a share, never a copy.
    // Every value of every batch reaches the triggers while the loop keeps
    // within the holder's bound; past it (a loop stalled through megabytes
    // of batches) each element's newest value does, and the values merged
    // away are counted in a warning.
    runtime.postBatch(batchesWaiting, updates,
                      [](AlertNotifier& core, TagUpdateBatch const& batch) { core.onTagsUpdated(batch); });
}

void Service::tagDefinitionListUpdated(TagDefinitionList const& definitions) {
    runtime.postNewest(definitionsWaiting, definitions,
                       [](AlertNotifier& core, TagDefinitionList newest) { core.onTagDefinitionsUpdated(newest); });
}

}  // namespace OstrelIot::AlertNotifier
