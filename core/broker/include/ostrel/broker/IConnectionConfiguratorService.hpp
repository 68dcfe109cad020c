#pragma once

#include "ostrel/broker/IConnectionConfigurable.hpp"

#include <string>

namespace OstrelIot {

// Reads or replaces the connections of one driver service, by service name.
class IConnectionConfiguratorService {
public:
    virtual ~IConnectionConfiguratorService() = default;
    virtual void setConnections(std::string const& serviceName, Connections const& connections) = 0;
    virtual Connections getConnections(std::string const& serviceName) = 0;
};

}  // namespace OstrelIot
