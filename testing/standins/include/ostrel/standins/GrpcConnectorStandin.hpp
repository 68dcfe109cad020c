/*
 * Receives tag definitions and tag values as the connector would and hands them to the observer,
 * if any; without one they are dropped.
 */
#pragma once

#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/standins/StandinService.hpp"

#include <memory>

namespace OstrelIot::Standins {

// Stands in for the cloud telemetry connector: sends nothing.
class GrpcConnectorStandin : public StandinService, public ITagDefinitionUpdatedHandler, public ITagUpdatedHandler {
public:
    static std::shared_ptr<IService> create() {
        return std::shared_ptr<GrpcConnectorStandin>(new GrpcConnectorStandin);
    }

    void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) override {
        calls.call("tagDefinitionsUpdated", definitions);
    }
    // A throwing observer reaches the caller from here, which lets a test imitate a handler that
    // fails on an update.
    void tagsUpdated(TagUpdateBatch const& updates) override { calls.call("tagsUpdated", updates); }

private:
    GrpcConnectorStandin() : StandinService("grpc-connector", "grpc-connector", "System Management") {}
};

}  // namespace OstrelIot::Standins
