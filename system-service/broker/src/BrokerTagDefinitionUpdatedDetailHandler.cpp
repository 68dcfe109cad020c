/*
 * Hands one definition, with the kind of its update, to the live targets in load order and keeps
 * neither of them.
 */
#include "ostrel/host/broker/BrokerTagDefinitionUpdatedDetailHandler.hpp"

namespace OstrelIot::SystemService {

void BrokerTagDefinitionUpdatedDetailHandler::tagDefinitionUpdatedDetail(TagDefinitionUpdateType type,
                                                                         TagDefinition const& definition) {
    callAll([&](ITagDefinitionUpdatedDetailHandler& target) { target.tagDefinitionUpdatedDetail(type, definition); });
}

}  // namespace OstrelIot::SystemService
