#pragma once

#include "ostrel/driver/DriverServiceBase.hpp"

#include <memory>

namespace OstrelIot::DriverCp8050 {

class Cp8050Driver;

// The "driver-cp8050" service: the common driver service around the
// edge-data driver.
class Service : public DriverServiceBase<Cp8050Driver> {
public:
    static std::shared_ptr<IService> create();

    std::string serviceName() const override { return "driver-cp8050"; }
    ConfigurationMap defaultConfig() const override { return {{"PollInterval", TagValue(1000.0)}}; }
};

struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::DriverCp8050
