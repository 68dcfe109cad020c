/*
 * Both factories build the same Service object and return it as a shared IService.
 */
#include "ostrel/opcuadriver/Service.hpp"

#include "OpcuaDriver.hpp"

namespace OstrelIot::DriverOpcua {

std::shared_ptr<IService> Service::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

}  // namespace OstrelIot::DriverOpcua
