/*
 * Keeps a driver's connection list in step with its lifecycle: a list set before start waits in
 * pending, start makes it current, and stop drops it. One mutex guards both lists.
 */
#include "ostrel/standins/DriverStandin.hpp"

namespace OstrelIot::Standins {

void DriverStandin::start(ConfigurationMap const& configuration) {
    StandinService::start(configuration);
    std::lock_guard lock(connectionsMutex);
    // The exchange empties pending as it hands the list over, so a restart begins with no
    // connections unless setConnections ran between stop and start.
    current = std::exchange(pending, {});
}

void DriverStandin::stop() {
    StandinService::stop();
    std::lock_guard lock(connectionsMutex);
    current.clear();
}

void DriverStandin::setConnections(Connections connections) {
    calls.call("setConnections", connections);
    std::lock_guard lock(connectionsMutex);
    (started() ? current : pending) = std::move(connections);
}

Connections DriverStandin::getCurrentConnections() {
    calls.call("getCurrentConnections");
    std::lock_guard lock(connectionsMutex);
    return current;
}

}  // namespace OstrelIot::Standins
