/*
 * Both factory functions return a new Service on each call, handed out as a shared IService
 * pointer.
 */
#include "ostrel/brimset-studio/Service.hpp"

#include "BrimsetStudioDriver.hpp"

namespace OstrelIot::DriverBrimsetStudio {

std::shared_ptr<IService> Service::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

}  // namespace OstrelIot::DriverBrimsetStudio
