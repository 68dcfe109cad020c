/*
 * Runs a service that has no work of its own: start, stop and state queries all go to one runtime,
 * which holds the configuration.
 */
#include "ostrel/standins/StandinService.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::Standins {

StandinService::StandinService(std::string name, std::string displayName, std::string module)
    : name(std::move(name)), displayName(std::move(displayName)), module(std::move(module)) {}

void StandinService::start(ConfigurationMap const& configuration) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{name});
    // The runtime owns its own copy, so the caller's map may change afterwards.
    runtime.start(handler, std::make_unique<ConfigurationMap>(configuration));
    spdlog::warn("{}: Not available in this build; an empty stand-in runs in its place", name);
}

void StandinService::stop() { runtime.stop(); }

bool StandinService::started() const { return runtime.started(); }

ConfigurationMap StandinService::currentConfig() const {
    // The lambda returns by value, so the caller gets a copy, not a reference into the runtime's
    // map.
    return runtime.query<ConfigurationMap>([](ConfigurationMap const& configuration) { return configuration; });
}

}  // namespace OstrelIot::Standins
