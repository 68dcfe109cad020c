/*
 * Both factories return a new Service on each call, handed out as a shared IService pointer.
 */
#include "ostrel/brimset-web/Service.hpp"

#include "BrimsetWebDriver.hpp"

namespace OstrelIot::DriverBrimsetWeb {

std::shared_ptr<IService> Service::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

}  // namespace OstrelIot::DriverBrimsetWeb
