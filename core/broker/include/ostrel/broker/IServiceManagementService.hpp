#pragma once

#include "ostrel/broker/IConnectionConfigurable.hpp"
#include "ostrel/core/IService.hpp"
#include "ostrel/core/TagValue.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace OstrelIot {

// A reconfiguration named no driver the host has (it may have gone with a
// project's restart): nothing was written.
struct NoSuchDriver : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Every loaded service, and the reconfiguration of a driver service by name.
class IServiceManagementService {
public:
    virtual ~IServiceManagementService() = default;
    virtual std::vector<std::weak_ptr<IService>> getAllServices() = 0;
    // A driver's new settings as one change: its configuration and
    // connections go into the project's and the device's files, and only
    // once both hold them does the driver take the connections and restart
    // with the configuration. Raises when the files cannot take them, and
    // then neither file nor the driver changes; NoSuchDriver when the name
    // is no driver the host has loaded.
    virtual void reconfigureService(std::string const& serviceName, ConfigurationMap const& configuration,
                                    Connections const& connections) = 0;
};

}  // namespace OstrelIot
