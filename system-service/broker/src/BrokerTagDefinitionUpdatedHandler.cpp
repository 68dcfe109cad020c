#include "ostrel/host/broker/BrokerTagDefinitionUpdatedHandler.hpp"

namespace OstrelIot::SystemService {

BrokerTagDefinitionUpdatedHandler::BrokerTagDefinitionUpdatedHandler(std::shared_ptr<ServiceAsioHandler> systemLoop,
                                                                     std::shared_ptr<IServiceStore> serviceStore)
    : systemLoop(std::move(systemLoop)), serviceStore(std::move(serviceStore)) {}

// The publisher may change its list as soon as this call returns: one copy,
// shared by every subscriber and the host's step.
void BrokerTagDefinitionUpdatedHandler::tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) {
    tagDefinitionListUpdated(makeTagDefinitionList(definitions));
}

void BrokerTagDefinitionUpdatedHandler::tagDefinitionListUpdated(TagDefinitionList const& definitions) {
    callAll([&](ITagDefinitionUpdatedHandler& target) { target.tagDefinitionListUpdated(definitions); });
    // The system loop is held for seconds while it starts the drivers: a
    // storm of changes meanwhile waits there as its newest list only.
    if (!forHost->put(definitions, 1)) return;
    systemLoop->callInContext([weakStore = serviceStore, waiting = forHost] {
        auto const newest = waiting->take();
        if (auto const store = weakStore.lock(); store && newest) store->onTagDefinitionsUpdated(**newest);
    });
}

}  // namespace OstrelIot::SystemService
