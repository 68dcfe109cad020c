#pragma once

#include "ostrel/core/TagValue.hpp"

#include <map>
#include <string>

namespace OstrelIot::SystemService {

// What the broker needs of the host's service configurator: storing a
// driver's connections (connection name to parameters) in the current
// project.
class IServiceConfigurator {
public:
    virtual ~IServiceConfigurator() = default;
    virtual void writeConnections(std::string const& serviceName,
                                  std::map<std::string, ConfigurationMap> const& connections) = 0;
    // Raises, as writeConnections would, when the connections would make
    // the file pass the bound it is read with at a start; writes nothing.
    virtual void checkConnections(std::string const& /*serviceName*/,
                                  std::map<std::string, ConfigurationMap> const& /*connections*/) const {}
};

}  // namespace OstrelIot::SystemService
