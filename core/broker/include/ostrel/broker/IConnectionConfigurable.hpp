#pragma once

#include "ostrel/core/TagValue.hpp"

#include <map>
#include <string>

namespace OstrelIot {

// Connections of a driver: connection name to its parameters.
using Connections = std::map<std::string, ConfigurationMap>;

// Implemented by the driver services: their current connections.
class IConnectionConfigurable {
public:
    virtual ~IConnectionConfigurable() = default;
    virtual void setConnections(Connections connections) = 0;
    virtual Connections getCurrentConnections() = 0;
};

}  // namespace OstrelIot
