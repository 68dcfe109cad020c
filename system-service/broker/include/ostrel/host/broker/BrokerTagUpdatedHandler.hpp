#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"

namespace OstrelIot::SystemService {

// Every subscriber receives the same shared batch; nothing is copied.
class BrokerTagUpdatedHandler : public BrokerServiceBase<ITagUpdatedHandler, ITagUpdatedHandler> {
public:
    void tagsUpdated(TagUpdateBatch const& updates) override;
};

}  // namespace OstrelIot::SystemService
