#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/core/NewestWaiting.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/host/IServiceStore.hpp"

#include <memory>

namespace OstrelIot::SystemService {

// Besides the subscribers, the host learns of every definition change: the
// service store starts the drivers on the first one. That step runs later on
// the host's "system" loop, so the publisher never waits for driver starts.
class BrokerTagDefinitionUpdatedHandler
    : public BrokerServiceBase<ITagDefinitionUpdatedHandler, ITagDefinitionUpdatedHandler> {
public:
    BrokerTagDefinitionUpdatedHandler(std::shared_ptr<ServiceAsioHandler> systemLoop,
                                      std::shared_ptr<IServiceStore> serviceStore);

    void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) override;
    void tagDefinitionListUpdated(TagDefinitionList const& definitions) override;

private:
    std::shared_ptr<ServiceAsioHandler> systemLoop;
    // Held weakly: the store holds the services, which hold the broker,
    // which holds this; a queued step finds it gone once the host is.
    std::weak_ptr<IServiceStore> serviceStore;
    // The list the host's step has not taken yet (one loop for the host's
    // life: one round). Shared with the queued step, which may outlive this.
    std::shared_ptr<NewestWaiting<TagDefinitionList>> const forHost =
        std::make_shared<NewestWaiting<TagDefinitionList>>();
};

}  // namespace OstrelIot::SystemService
