/*
 * Names an OPC UA driver service and gives the settings it starts from: client certificates off
 * and both certificate paths empty.
 */
#pragma once

#include "ostrel/driver/DriverServiceBase.hpp"

#include <memory>

namespace OstrelIot::DriverOpcua {

class OpcuaDriver;

// The "driver-opcua" service: the common driver service around the OPC UA
// driver.
class Service : public DriverServiceBase<OpcuaDriver> {
public:
    static std::shared_ptr<IService> create();

    std::string serviceName() const override { return "driver-opcua"; }
    ConfigurationMap defaultConfig() const override {
        // OPCUAConnectionFactory::readConfigParameters looks these keys up by exact spelling,
        // "costume" included, so a key renamed here must be renamed there too.
        return {{"useClientCertificate", TagValue(false)},
                {"generateClientCertificate", TagValue(false)},
                {"costumeClientCertificatePath", TagValue(std::string())},
                {"costumeClientPrivateKeyPath", TagValue(std::string())}};
    }
};

struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::DriverOpcua
