/*
 * The subscribers get the same shared batch in load order; its values are not copied.
 */
#include "ostrel/host/broker/BrokerTagUpdatedHandler.hpp"

namespace OstrelIot::SystemService {

void BrokerTagUpdatedHandler::tagsUpdated(TagUpdateBatch const& updates) {
    callAll([&](ITagUpdatedHandler& target) { target.tagsUpdated(updates); });
}

}  // namespace OstrelIot::SystemService
