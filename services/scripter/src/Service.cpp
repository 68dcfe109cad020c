#include "ostrel/scripter/Service.hpp"

#include "CyclicTaskPlaces.hpp"
#include "ScriptCache.hpp"
#include "ScriptContext.hpp"
#include "TaskPool.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/script-engine/PictureNames.hpp"
#include "ostrel/script-engine/ScriptSystemFunctions.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <stdexcept>

namespace OstrelIot::Scripter {

namespace {

// The engine's own default heap limit (see EngineLimits).
constexpr std::size_t DEFAULT_HEAP_LIMIT = EngineLimits{}.heapLimitBytes;
constexpr std::int64_t DEFAULT_SHUTDOWN_WAIT_MS = 10000;

std::shared_ptr<IProjectHelper> makeProjectHelper() {
    return std::make_shared<ProjectHelper>(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                                           std::make_unique<DirectoryHelper>());
}

// The object graph of a started script engine. Runs on the scripter thread:
// the engine context it creates belongs to that thread.
std::unique_ptr<ScriptCache> createCache(std::shared_ptr<IBroker> const& broker, ConfigurationMap const& configuration,
                                         std::shared_ptr<ServiceAsioHandler> const& loop) {
    if (!broker) throw std::runtime_error("no broker: scripts cannot reach the tags");
    auto updateHandler = broker->getScripterUpdateHandler();
    auto pictureNames = std::make_shared<PictureNamesJson>();
    auto systemFunctions = std::make_unique<ScriptSystemFunctions>(updateHandler, pictureNames);
    auto projectHelper = makeProjectHelper();
    auto fileHandling = std::make_shared<FileHandling>();
    EngineLimits limits;
    limits.heapLimitBytes =
        ConfigurationHelper::readNumberDefault<std::size_t>(configuration, "scriptHeapLimit", DEFAULT_HEAP_LIMIT);
    auto context =
        std::make_shared<ScriptContext>(projectHelper, fileHandling, pictureNames, std::move(systemFunctions), limits);
    auto pool = std::make_unique<TaskPool>(std::move(context));
    return std::make_unique<ScriptCache>(broker, configuration, makeProjectHelper(), loop, std::move(pool));
}

}  // namespace

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

Service::Service() : cyclicPlaces(std::make_unique<CyclicTaskPlaces>()) {}

Service::~Service() { stop(); }

ConfigurationMap Service::defaultConfig() const {
    return {{"scriptCycleTimer", TagValue(500.0)},
            {"scriptInfiniteCheck", TagValue(true)},
            {"scriptInfiniteFreq", TagValue(10000.0)},
            {"scriptInfiniteLock", TagValue(100.0)},
            {"scriptHeapLimit", TagValue(static_cast<double>(DEFAULT_HEAP_LIMIT))},
            {"scriptShutdownTimeout", TagValue(static_cast<double>(DEFAULT_SHUTDOWN_WAIT_MS))}};
}

void Service::start(ConfigurationMap const& configuration) {
    stop();
    {
        std::lock_guard lock(mutex);
        shutdownWait = std::chrono::milliseconds(ConfigurationHelper::readNumberDefault<std::int64_t>(
            configuration, "scriptShutdownTimeout", DEFAULT_SHUTDOWN_WAIT_MS));
    }
    auto loop = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    std::string error;
    batchesWaiting.clear();
    bool const running = runtime.startOnLoop(loop, [&, broker = broker, loop]() -> std::unique_ptr<ScriptCache> {
        try {
            auto built = createCache(broker, configuration, loop);
            built->startNew();
            return built;
        } catch (std::runtime_error const& failure) {
            error = failure.what();
            return nullptr;
        }
    });
    if (!running) spdlog::error("scripter: {}", error);
}

void Service::stop() {
    std::chrono::milliseconds wait;
    {
        std::lock_guard lock(mutex);
        wait = shutdownWait;
    }
    // A run in progress, and the runs queued before the stop, get a tenth of
    // the wait to end as they would; then they are ended and refused. The
    // shutdown scripts then get the whole wait from their begin, however
    // late a loaded machine lets them begin: a shutdown script that never
    // returns must not keep the program from stopping, but one that never
    // began was not too slow.
    auto const runsWait = wait / 10;
    ServiceShutdown<ScriptCache> shutdown;
    shutdown.onLoop = [](ScriptCache& cache) {
        try {
            cache.stopCurrent();
        } catch (std::exception const& error) {
            spdlog::error("scripter: {}", error.what());
        }
    };
    shutdown.wait = wait;
    shutdown.busyWait = runsWait;
    shutdown.loopBusy = [runsWait](ScriptCache& cache) {
        if (cache.holdRuns())
            spdlog::warn("scripter: script runs held the stop for {} ms; the engine ends them", runsWait.count());
    };
    shutdown.overdue = [wait](ScriptCache& cache) {
        spdlog::warn("scripter: shutdown scripts did not finish within {} ms; the engine stops them", wait.count());
        cache.requestStop();
    };
    bool const wasRunning = runtime.started();
    runtime.stop(shutdown);
    if (wasRunning) settleTagWrites();
}

// The shutdown scripts' writes are queued at the tag cache. Its answer to a
// read comes after them, so they are then applied and handed to the
// services that follow tags (the data logger, which stops after this one).
void Service::settleTagWrites() const {
    auto const tagCache = broker ? broker->getTagCacheService() : nullptr;
    if (!tagCache) return;
    try {
        // A read of no tag: the order is what counts, not a copy of the project.
        tagCache->read(std::nullopt, {});
    } catch (std::exception const& error) {
        spdlog::warn("scripter: the tag cache did not confirm the shutdown scripts' writes: {}", error.what());
    }
}

bool Service::started() const { return runtime.started(); }

ConfigurationMap Service::currentConfig() const {
    return runtime.query<ConfigurationMap>([](ScriptCache& cache) { return cache.getServiceConfig(); });
}

void Service::setTaskDefinitions(std::vector<TaskDefinition> const& definitions) {
    // The cyclic tasks of the list the engine takes (its first), as the pool
    // keeps them: those whose texts are within bounds, among the first
    // MAX_PROJECT_TASKS kept. Counted here, before the list is queued, so
    // that no operator's start is answered as taken that the engine would
    // refuse for them.
    std::size_t kept = 0;
    std::size_t cyclic = 0;
    if (!definitions.empty()) {
        for (auto const& entry : definitions.front().tasks) {
            if (kept >= TaskPool::MAX_PROJECT_TASKS) break;
            if (!TaskPool::textFault(entry).empty()) continue;
            ++kept;
            if (entry.condition == CONDITION_CYCLIC) ++cyclic;
        }
    }
    cyclicPlaces->setProjectTasks(cyclic);
    runtime.post([definitions](ScriptCache& target) { target.setTaskDefinitions(definitions); });
}

void Service::tagsUpdated(TagUpdateBatch const& updates) {
    // The batch is shared with every other subscriber: a share, never a copy,
    // held for the loop within the holder's bound in bytes.
    runtime.postBatch(batchesWaiting, updates,
                      [](ScriptCache& target, TagUpdateBatch const& batch) { target.onTagsUpdated(batch); });
}

void Service::tagDefinitionListUpdated(TagDefinitionList const& definitions) {
    runtime.postNewest(definitionsWaiting, definitions,
                       [](ScriptCache& target, TagDefinitionList newest) { target.onTagDefinitionsUpdated(newest); });
}

namespace {

std::size_t bytesOf(TaskEntry const& entry) {
    auto bytes = sizeof(TaskEntry) + entry.name.size() + entry.scriptname.size() + entry.moduleName.size() +
                 entry.functionName.size();
    for (auto const& parameter : entry.parameters) {
        bytes += sizeof(TagValue) + (parameter.isText() ? parameter.get<std::string>().size() : 0);
    }
    return bytes;
}

}  // namespace

bool Service::queueCall(TaskEntry const& entry, std::function<void(ScriptCache&)> job) {
    auto const bytes = bytesOf(entry);
    auto counted = queuedCalls.take(bytes);
    if (!counted) {
        if (auto const note = refusalLog.admit("queued calls")) {
            spdlog::warn("scripter: call of script {} refused: calls of {} bytes wait for the engine already{}",
                         quotedForLog(entry.scriptname), MAX_QUEUED_CALL_BYTES, *note);
        }
        return false;
    }
    // Given back when the job is gone: run, or dropped by a stopped loop.
    runtime.post([counted = std::move(counted), job = std::move(job)](ScriptCache& target) { job(target); });
    return true;
}

// An operator's cyclic script takes its place before it is queued, so that
// a refusal reaches the screen that asked instead of a line in the log.
ScriptStart Service::startScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId,
                                 std::string const& addressGroup, Ran ran) {
    auto const session = sessionId.value_or(GLOBAL_SESSION);
    std::shared_ptr<void const> place;
    if (entry.condition == CONDITION_CYCLIC && session != GLOBAL_SESSION) {
        auto refusal = TaskPool::textFault(entry);
        if (refusal.empty()) {
            auto taken = cyclicPlaces->take(fmt::format("{}_{}_{}", entry.name, entry.scriptname, session), session,
                                            addressGroup);
            refusal = std::move(taken.refusal);
            place = std::move(taken.place);
        }
        if (!refusal.empty()) {
            if (auto const note = refusalLog.admit(refusal)) {
                spdlog::warn("scripter: cyclic script {} of picture {} refused for session {} of {}: {}{}",
                             quotedForLog(entry.scriptname), quotedForLog(entry.name), session,
                             quotedForLog(addressGroup), refusal, *note);
            }
            return {.queued = false, .refusal = std::move(refusal)};
        }
    }
    // Told on the engine's thread; a job the stopped loop drops tells that.
    auto outcome = ran ? std::make_shared<CallOutcome>(std::move(ran)) : nullptr;
    bool const queued = queueCall(
        entry, [entry, session, place = std::move(place), outcome = std::move(outcome)](ScriptCache& target) {
            target.startTask(entry, session, place, outcome);
        });
    return {.queued = queued, .refusal = {}};
}

bool Service::stopScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) {
    return queueCall(entry, [entry, session = sessionId.value_or(GLOBAL_SESSION)](ScriptCache& target) {
        target.stopTask(entry, session);
    });
}

void Service::onSessionClosed(std::uint32_t sessionId) {
    runtime.post([sessionId](ScriptCache& target) { target.stopTasks(sessionId); });
    runtime.post([sessionId](ScriptCache& target) { target.endSession(sessionId); });
}

}  // namespace OstrelIot::Scripter
