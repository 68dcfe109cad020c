#pragma once

#include "ostrel/broker/IAlertService.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"

#include <memory>

namespace OstrelIot::AlertNotifier {

class AlertNotifier;

// The alert notifier service "alert-notifier": raises, ends and logs the
// project's alerts. It only moves calls onto its own thread, where the core
// lives.
class Service : public ServiceBase, public IAlertService, public ITagUpdatedHandler, public TagDefinitionListHandler {
public:
    // The setting of the bytes the alert log may take (128 MiB when not
    // set): past it, its oldest ended alerts are deleted; new alerts are
    // never refused.
    static constexpr char const* MAX_DATABASE_BYTES_KEY = "maxDatabaseBytes";

    static std::shared_ptr<IService> create();
    ~Service() override;

    void start(ConfigurationMap const& configuration) override;
    void stop() override;
    bool started() const override;
    std::string startFailure() const override;
    std::string serviceName() const override { return "alert-notifier"; }
    std::string moduleName() const override { return "Alerts"; }
    // Kept for the configuration files; nothing reads it.
    ConfigurationMap defaultConfig() const override { return {{"writeBufferTime", TagValue(3000)}}; }
    ConfigurationMap currentConfig() const override;

    void setAlertDefinitions(std::vector<AlertDefinition> const& definitions) override;
    void acknowledge(std::vector<AlertRequest> const& requests, std::optional<std::string> const& comment,
                     Changed done = {}) override;
    void setGone(std::vector<AlertRequest> const& requests, Changed done = {}) override;
    std::vector<Alert> getActiveAlarms() override;
    std::vector<Alert> getAllCurrentAlarms() override;
    std::vector<Alert> getAllAlarms() override;
    void tagsUpdated(TagUpdateBatch const& updates) override;
    void tagDefinitionListUpdated(TagDefinitionList const& definitions) override;

private:
    // The newest definitions not yet taken by the loop: a change that comes
    // meanwhile replaces them (declared before the runtime, whose loop it
    // outlives).
    NewestWaiting<TagDefinitionList> definitionsWaiting;
    // The tag batches the loop has not taken yet, within their bound in
    // bytes (declared before the runtime, whose loop it outlives).
    TagBatchesWaiting batchesWaiting{"alert-notifier"};
    ServiceRuntime<AlertNotifier> runtime;
};

// The composition root of the alert notifier.
struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::AlertNotifier
