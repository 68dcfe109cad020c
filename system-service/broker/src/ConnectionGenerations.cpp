#include "ostrel/host/broker/ConnectionGenerations.hpp"

namespace OstrelIot::SystemService {

void ConnectionGenerations::set(std::string const& serviceName, IConnectionConfigurable& service,
                                Connections const& connections, std::function<void()> const& write) {
    std::lock_guard order(setting);
    write();
    std::lock_guard lock(mutex);
    auto& entry = entries[serviceName];
    // Counted before they are applied: a restart that read the running
    // connections before this call must not hand those back even if applying
    // these fails half-way.
    ++entry.generation;
    entry.newest = connections;
    service.setConnections(connections);
}

ConnectionGenerations::Taken ConnectionGenerations::take(std::string const& serviceName,
                                                         IConnectionConfigurable& service) {
    std::lock_guard lock(mutex);
    return Taken{entries[serviceName].generation, service.getCurrentConnections()};
}

void ConnectionGenerations::handBack(std::string const& serviceName, IConnectionConfigurable& service, Taken taken) {
    std::lock_guard lock(mutex);
    auto const& entry = entries[serviceName];
    if (entry.generation == taken.generation) {
        if (!taken.connections.empty() && service.getCurrentConnections().empty()) {
            service.setConnections(std::move(taken.connections));
        }
        return;
    }
    // Newer ones arrived during the restart: the old run may have taken them
    // with it, the new run may already hold them.
    if (service.getCurrentConnections() != entry.newest) service.setConnections(entry.newest);
}

}  // namespace OstrelIot::SystemService
