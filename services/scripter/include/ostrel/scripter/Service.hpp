#pragma once

#include "ostrel/broker/IScripterService.hpp"
#include "ostrel/broker/ISessionClosedHandler.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ByteBudget.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace OstrelIot::Scripter {

class ScriptCache;
class CyclicTaskPlaces;

// The script engine service "scripter": runs the project's scripts on its own
// thread. The engine belongs to that thread, so the whole script graph is
// built and destroyed there; this class only moves calls onto it.
class Service : public ServiceBase,
                public IScripterService,
                public ITagUpdatedHandler,
                public TagDefinitionListHandler,
                public ISessionClosedHandler {
public:
    static std::shared_ptr<IService> create();
    Service();
    ~Service() override;

    void start(ConfigurationMap const& configuration) override;
    void stop() override;
    bool started() const override;
    std::string serviceName() const override { return "scripter"; }
    std::string serviceDisplayName() const override { return serviceName(); }
    std::string moduleName() const override { return "Scripts"; }
    ConfigurationMap defaultConfig() const override;
    ConfigurationMap currentConfig() const override;

    void setTaskDefinitions(std::vector<TaskDefinition> const& definitions) override;
    void tagsUpdated(TagUpdateBatch const& updates) override;
    void tagDefinitionListUpdated(TagDefinitionList const& definitions) override;
    ScriptStart startScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId,
                            std::string const& addressGroup, Ran ran = {}) override;
    bool stopScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) override;
    void onSessionClosed(std::uint32_t sessionId) override;

    // Operators' calls waiting for the scripter thread, in bytes of their
    // entries: while a script runs, a client whose calls arrive faster than
    // they are run would make the queue hold whatever it sends. Past it a
    // call is refused with a warning.
    static constexpr std::size_t MAX_QUEUED_CALL_BYTES = std::size_t{16} << 20;

private:
    void settleTagWrites() const;
    // Queues the call with its bytes counted until the job is gone; false
    // when the queue has no room for them.
    bool queueCall(TaskEntry const& entry, std::function<void(ScriptCache&)> job);

    // The script graph, built and destroyed on the service's thread.
    // The newest definitions not yet taken by the loop: a change that comes
    // meanwhile replaces them (declared before the runtime, whose loop it
    // outlives).
    NewestWaiting<TagDefinitionList> definitionsWaiting;
    // The tag batches the loop has not taken yet, within their bound in
    // bytes (declared before the runtime, whose loop it outlives).
    TagBatchesWaiting batchesWaiting{"scripter"};
    ServiceRuntime<ScriptCache> runtime;
    mutable std::mutex mutex;
    // How long stop waits for the shutdown scripts ("scriptShutdownTimeout").
    std::chrono::milliseconds shutdownWait{10000};
    ByteBudget queuedCalls{MAX_QUEUED_CALL_BYTES};
    // Operators' cyclic tasks, counted as their starts are asked.
    std::unique_ptr<CyclicTaskPlaces> cyclicPlaces;
    LogRepeatLimiter refusalLog;
};

// The composition root of the script engine.
struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::Scripter
