#pragma once

#include "ostrel/broker/ISystemStateWebserverService.hpp"
#include "ostrel/broker/WebserverPortStore.hpp"

#include <memory>

namespace OstrelIot::SystemService {

// Answers from the port record that the system-state web servers fill; no
// service is asked.
class BrokerSystemStateWebserverService : public ISystemStateWebserverService {
public:
    explicit BrokerSystemStateWebserverService(std::shared_ptr<WebserverPortStore> ports);

    std::uint16_t getHttpPort() override;
    std::uint16_t getHttpsPort() override;

private:
    std::shared_ptr<WebserverPortStore> ports;
};

}  // namespace OstrelIot::SystemService
