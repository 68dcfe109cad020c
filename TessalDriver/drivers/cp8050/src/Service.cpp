/*
 * Both factories, ServicePImpl's included, return a new Service as an IService on each call.
 */
#include "ostrel/cp8050/Service.hpp"

#include "Cp8050Driver.hpp"

namespace OstrelIot::DriverCp8050 {

std::shared_ptr<IService> Service::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

}  // namespace OstrelIot::DriverCp8050
