/*
 * Both factory functions build a new Service on each call and return it as an IService pointer.
 */
#include "ostrel/modbus/Service.hpp"

#include "ModbusDriver.hpp"

namespace OstrelIot::DriverModbus {

std::shared_ptr<IService> Service::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

}  // namespace OstrelIot::DriverModbus
