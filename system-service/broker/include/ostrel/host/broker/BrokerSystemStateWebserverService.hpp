#pragma once

#include "ostrel/broker/ISystemStateWebserverService.hpp"
#include "ostrel/host/broker/WebserverPortStore.hpp"

#include <memory>

namespace OstrelIot::SystemService {

// Answers from the port record that the system-state web servers fill and
// hands out the host's one throttle of system password checks; no service
// is asked.
class BrokerSystemStateWebserverService : public ISystemStateWebserverService {
public:
    BrokerSystemStateWebserverService(std::shared_ptr<WebserverPortStore> ports,
                                      std::shared_ptr<LoginThrottle> systemPasswordThrottle);

    std::uint16_t getHttpPort() override;
    std::uint16_t getHttpsPort() override;
    std::shared_ptr<LoginThrottle> getSystemPasswordThrottle() override;

private:
    std::shared_ptr<WebserverPortStore> ports;
    std::shared_ptr<LoginThrottle> systemPasswordThrottle;
};

}  // namespace OstrelIot::SystemService
