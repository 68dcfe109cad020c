#include "ostrel/broker/BrokerTagDefinitionUpdatedHandler.hpp"

namespace OstrelIot::SystemService {

BrokerTagDefinitionUpdatedHandler::BrokerTagDefinitionUpdatedHandler(
    std::shared_ptr<ServiceAsioHandler> systemLoop, std::shared_ptr<IServiceStore> serviceStore)
    : systemLoop(std::move(systemLoop)), serviceStore(std::move(serviceStore)) {}

void BrokerTagDefinitionUpdatedHandler::tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) {
    callAll([&](ITagDefinitionUpdatedHandler& target) { target.tagDefinitionsUpdated(definitions); });

    // The step owns its copy (shared, so that queueing copies no list): the
    // publisher may change its list as soon as this call returns.
    auto copy = std::make_shared<std::vector<TagDefinition> const>(definitions);
    systemLoop->callInContext([store = serviceStore, copy] { store->onTagDefinitionsUpdated(*copy); });
}

}  // namespace OstrelIot::SystemService
