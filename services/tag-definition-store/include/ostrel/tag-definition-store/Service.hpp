#pragma once

#include "ostrel/broker/ITagDefinitionService.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace OstrelIot::TagDefinitionStore {

class TagDefinitionStore;

// The tag definition store service "tag-definition-store". Every store
// operation first waits up to 10 s for the start (a driver may ask while the
// host is still starting services), then runs on the service's own thread.
//
// The host hands the project's definitions after it has started every
// service, so the tag editor can already ask for a change while the store is
// still empty: the project's list would then replace the change, and its
// runtime file would be written with the change alone, which the host reads
// back as the project's definitions. A change (create, update, remove)
// therefore also waits until the first list of this start has arrived, at
// most DEFINITIONS_WAIT; a project that hands none (its files unreadable)
// costs the first change that wait once. A caller on an event loop (the tag
// editor) asks whenReadyForChanges instead and answers later, so that the
// wait does not hold its loop.
class Service : public ServiceBase, public ITagDefinitionService {
public:
    static std::shared_ptr<IService> create();
    ~Service() override;

    void start(ConfigurationMap const& configuration) override;
    void stop() override;
    bool started() const override;
    std::string serviceName() const override { return "tag-definition-store"; }
    std::string serviceDisplayName() const override { return "telemetry-definitions"; }
    std::string moduleName() const override { return "Telemetry"; }
    // "maxTagElements": the elements all tags together may hold.
    ConfigurationMap defaultConfig() const override;
    ConfigurationMap currentConfig() const override;

    std::vector<TagDefinition> getTagDefinitions() override;
    TagDefinitionList getTagDefinitionList() override;
    std::optional<TagDefinition> getTagDefinitionById(std::string const& id) override;
    void setTagDefinitions(std::vector<TagDefinition> const& definitions) override;
    void updateTagDefinition(TagDefinition const& definition) override;
    TagDefinition createTagDefinition(TagDefinition const& definition) override;
    std::vector<TagDefinition> createTagDefinitions(std::vector<TagDefinition> const& definitions) override;
    void removeTagDefinition(std::string const& id) override;
    // Answered once "TagsRuntime.json" holds the change; the store's thread
    // serves reads meanwhile. The operations above make their change through
    // it (create waits for its answer and raises std::invalid_argument for
    // a refusal, std::runtime_error when the file could not be written).
    void changeTagDefinitions(TagDefinitionEdit edit, TagDefinitionChangeAnswer done) override;
    // `ready` runs at once when the first list of this start is in (or the
    // wait for it is over, or the store is not running), else on the store's
    // thread when it arrives, at most DEFINITIONS_WAIT after the first such
    // call. Dropped when the store stops first.
    void whenReadyForChanges(std::function<void()> ready) override;

    // The callers whenReadyForChanges holds back (for tests).
    std::size_t changesHeldBack() const;
    // The thread that writes the file (for tests, which hold it to keep a
    // change waiting for the disk); null when the store is not running.
    std::shared_ptr<ServiceAsioHandler> fileWriter() const;
    // The changes handed over and not yet answered (for tests).
    std::size_t changesWaitingForDisk() const;

    static constexpr std::chrono::seconds DEFINITIONS_WAIT{10};

private:
    void waitForDefinitions();
    TagDefinitionChangeResult changeAndWait(TagDefinitionEdit edit);
    void definitionsArrived();
    // The first list did not come in time: changes go on without it.
    void definitionsWaitOver();

    ServiceRuntime<TagDefinitionStore> runtime;
    mutable std::mutex definitionsMutex;
    std::condition_variable definitionsChanged;
    // Reset at every start: a new start waits for its own project's list.
    bool definitionsSettled = false;
    // Bounded by the callers' own limits: the tag editor holds one per
    // request in progress, and its connections are limited.
    std::vector<std::function<void()>> readyForChanges;
};

// The composition root of the tag definition store.
struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::TagDefinitionStore
