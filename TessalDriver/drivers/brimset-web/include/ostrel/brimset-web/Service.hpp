#pragma once

#include "ostrel/driver/DriverServiceBase.hpp"

#include <memory>

namespace OstrelIot::DriverBrimsetWeb {

class BrimsetWebDriver;

// The "driver-brimset-web" service: the common driver service around the
// driver of the controller's IEC runtime.
class Service : public DriverServiceBase<BrimsetWebDriver> {
public:
    static std::shared_ptr<IService> create();

    std::string serviceName() const override { return "driver-brimset-web"; }
    ConfigurationMap defaultConfig() const override {
        return {{"ipAddress", TagValue(std::string("127.0.0.1"))}, {"bufferTime", TagValue(100.0)}};
    }
};

struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::DriverBrimsetWeb
