/*
 * Proxy for single-item data management updates; the item comes by reference, so a receiver that
 * needs it after the call must copy it.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/IDataManagementUpdateHandler.hpp"

namespace OstrelIot::SystemService {

class BrokerDataManagementUpdateHandler
    : public BrokerServiceBase<IDataManagementUpdateHandler, IDataManagementUpdateHandler> {
public:
    void onDataManagementUpdated(DmItem const& item) override;
};

}  // namespace OstrelIot::SystemService
