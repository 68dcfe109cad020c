/*
 * Passes a single updated data management item on to the registered targets through callAll.
 */
#include "ostrel/host/broker/BrokerDataManagementUpdateHandler.hpp"

namespace OstrelIot::SystemService {

void BrokerDataManagementUpdateHandler::onDataManagementUpdated(DmItem const& item) {
    callAll([&](IDataManagementUpdateHandler& target) { target.onDataManagementUpdated(item); });
}

}  // namespace OstrelIot::SystemService
