/*
 * Proxy that reports a change of one tag definition with its kind of change;
 * BrokerTagDefinitionUpdatedHandler carries the list form instead.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedDetailHandler.hpp"

namespace OstrelIot::SystemService {

class BrokerTagDefinitionUpdatedDetailHandler
    : public BrokerServiceBase<ITagDefinitionUpdatedDetailHandler, ITagDefinitionUpdatedDetailHandler> {
public:
    void tagDefinitionUpdatedDetail(TagDefinitionUpdateType type, TagDefinition const& definition) override;
};

}  // namespace OstrelIot::SystemService
