#pragma once

#include "ostrel/core/ClientBudgets.hpp"
#include "ostrel/core/LoginThrottle.hpp"

#include <cstdint>
#include <memory>

namespace OstrelIot {

// The ports of the system-state web server (0 while a server does not
// listen), and the throttle of its system password checks.
class ISystemStateWebserverService {
public:
    virtual ~ISystemStateWebserverService() = default;
    virtual std::uint16_t getHttpPort() = 0;
    virtual std::uint16_t getHttpsPort() = 0;
    // Every server that checks the system password counts failures here:
    // a guesser gains nothing by spreading guesses over the servers.
    virtual std::shared_ptr<LoginThrottle> getSystemPasswordThrottle() = 0;
    // The process's budgets that every web server's budgets are shares of.
    virtual std::shared_ptr<ClientBudgets> getClientBudgets() = 0;
};

}  // namespace OstrelIot
