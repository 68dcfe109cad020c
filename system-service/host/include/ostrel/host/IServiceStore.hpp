#pragma once

#include "ostrel/broker/IProjectUpdatedHandler.hpp"
#include "ostrel/core/IService.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagValue.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace OstrelIot::SystemService {

// The host's store of loaded services: loads, starts, stops and restarts
// them, and starts the drivers on the first tag-definition event.
class IServiceStore {
public:
    virtual ~IServiceStore() = default;
    virtual std::vector<std::shared_ptr<IService>> load(ConfigurationMap const& globalConfiguration) = 0;
    // Starts and configures the services that are not drivers; returns
    // those that did not start, each logged with its reason.
    virtual std::vector<ServiceNotStarted> start() = 0;
    // Stops every running service, last loaded first.
    virtual void stop() = 0;
    // Stops the running services and starts them again, as start().
    virtual std::vector<ServiceNotStarted> restart() = 0;
    virtual void onTagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) = 0;
    // Runs work that stops or starts single services so that it never
    // overlaps the store's own start, stop, restart or driver start; not at
    // all once starts are refused.
    virtual void runExclusively(std::function<void()> const& work) = 0;
    // The program stops: no service starts again. A project switch or
    // deletion under way ends with its services stopped; one service that
    // is starting finishes its start, and the program's stop stops it.
    virtual void refuseStarts() = 0;
};

}  // namespace OstrelIot::SystemService
