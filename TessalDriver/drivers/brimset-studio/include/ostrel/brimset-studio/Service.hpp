#pragma once

#include "ostrel/driver/DriverServiceBase.hpp"

#include <memory>

namespace OstrelIot::DriverBrimsetStudio {

class BrimsetStudioDriver;

// The "driver-brimset-studio" service: the common driver service around the
// driver of the controller's PLC runtime.
class Service : public DriverServiceBase<BrimsetStudioDriver> {
public:
    static std::shared_ptr<IService> create();

    std::string serviceName() const override { return "driver-brimset-studio"; }
    ConfigurationMap defaultConfig() const override { return {}; }
};

struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::DriverBrimsetStudio
