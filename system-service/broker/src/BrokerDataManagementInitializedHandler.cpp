/*
 * Tells the registered targets about the initial data in two separate calls, one with the items
 * and their definitions and one with the data views; nothing here ties the two together or orders
 * them.
 */
#include "ostrel/host/broker/BrokerDataManagementInitializedHandler.hpp"

namespace OstrelIot::SystemService {

void BrokerDataManagementInitializedHandler::dataManagementInitialized(
    std::vector<DmItem> const& items, std::vector<DataManagementDefinition> const& definitions) {
    callAll([&](IDataManagementInitializedHandler& target) { target.dataManagementInitialized(items, definitions); });
}

void BrokerDataManagementInitializedHandler::dataViewsInitialized(std::vector<DataViewDefinition> const& views) {
    callAll([&](IDataManagementInitializedHandler& target) { target.dataViewsInitialized(views); });
}

}  // namespace OstrelIot::SystemService
