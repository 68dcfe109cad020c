#pragma once

#include "ostrel/broker/ITagDefinitionService.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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
// costs the first change that wait once.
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

    static constexpr std::chrono::seconds DEFINITIONS_WAIT{10};

private:
    void waitForDefinitions();
    void definitionsArrived();

    ServiceRuntime<TagDefinitionStore> runtime;
    std::mutex definitionsMutex;
    std::condition_variable definitionsChanged;
    // Reset at every start: a new start waits for its own project's list.
    bool definitionsSettled = false;
};

// The composition root of the tag definition store.
struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::TagDefinitionStore
