/*
 * Proxy for the start-up state of data management, with targets set by Broker::start. Items and
 * definitions come together in one call, views in another, so a receiver must cope with having
 * only one of them.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/IDataManagementInitializedHandler.hpp"

namespace OstrelIot::SystemService {

class BrokerDataManagementInitializedHandler
    : public BrokerServiceBase<IDataManagementInitializedHandler, IDataManagementInitializedHandler> {
public:
    void dataManagementInitialized(std::vector<DmItem> const& items,
                                   std::vector<DataManagementDefinition> const& definitions) override;
    void dataViewsInitialized(std::vector<DataViewDefinition> const& views) override;
};

}  // namespace OstrelIot::SystemService
