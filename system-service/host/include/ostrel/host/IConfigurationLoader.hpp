#pragma once

#include "ostrel/core/IService.hpp"
#include "ostrel/core/TagValue.hpp"

#include <map>
#include <optional>
#include <string>

namespace OstrelIot::SystemService {

// The global, per-service and project service configuration files.
class IConfigurationLoader {
public:
    virtual ~IConfigurationLoader() = default;
    virtual ConfigurationMap getGlobalConfiguration() = 0;
    virtual void writeGlobalConfig(ConfigurationMap const& configuration) = 0;
    // The map a service is started with: its service file, then its
    // defaults, then the project's parameters (which only add keys).
    virtual ConfigurationMap getConfiguration(IService const& service) = 0;
    virtual ConfigurationMap getServiceConfigWithoutDefaults(std::string const& serviceName) = 0;
    virtual void writeServiceConfig(std::string const& serviceName, ConfigurationMap const& configuration) = 0;
    // A reconfiguration: the scalar parameters of the project's file are
    // replaced by the map, and the map's keys are set in the service file
    // too, where they win at the next start; with connections (a driver's:
    // connection name to parameters), the project's file holds them in place
    // of its own. One change of two files: raises when either cannot take
    // it, and both then hold what they held.
    virtual void writeProjectConfiguration(
        std::string const& serviceName, ConfigurationMap const& configuration,
        std::optional<std::map<std::string, ConfigurationMap>> const& connections) = 0;
};

}  // namespace OstrelIot::SystemService
