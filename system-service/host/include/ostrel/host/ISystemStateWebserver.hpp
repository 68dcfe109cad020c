#pragma once

#include "ostrel/web/ServerPair.hpp"

namespace OstrelIot::SystemService {

// The system-state web server as the system service starts it: the
// transports the settings enable, with the connection and body limits in
// their server settings. `start` returns once each listens or has failed;
// it logs each outcome, writes the bound ports into the shared port store
// and never throws. The server checks the system password itself; the host
// hands it nothing of it.
class ISystemStateWebserver {
public:
    virtual ~ISystemStateWebserver() = default;
    virtual void start(Web::ServerPairSettings const& transports) = 0;
};

}  // namespace OstrelIot::SystemService
