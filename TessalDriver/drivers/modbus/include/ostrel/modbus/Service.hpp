#pragma once

#include "ostrel/driver/DriverServiceBase.hpp"

#include <memory>

namespace OstrelIot::DriverModbus {

class ModbusDriver;

// The "driver-modbus" service: the common driver service around the Modbus
// driver.
class Service : public DriverServiceBase<ModbusDriver> {
public:
    static std::shared_ptr<IService> create();

    std::string serviceName() const override { return "driver-modbus"; }
    ConfigurationMap defaultConfig() const override { return {{"bufferTime", TagValue(100.0)}}; }
};

struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::DriverModbus
