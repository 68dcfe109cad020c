#pragma once

#include "ostrel/core/IService.hpp"
#include "ostrel/core/TagValue.hpp"

#include <memory>
#include <string>
#include <vector>

namespace OstrelIot {

// Every loaded service, and the reconfiguration of a driver service by name.
class IServiceManagementService {
public:
    virtual ~IServiceManagementService() = default;
    virtual std::vector<std::weak_ptr<IService>> getAllServices() = 0;
    virtual void reconfigureService(std::string const& serviceName, ConfigurationMap const& configuration) = 0;
};

}  // namespace OstrelIot
