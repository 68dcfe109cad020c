#pragma once

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/host/broker/WebserverPortStore.hpp"
#include "ostrel/core/LoginThrottle.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/host/IConfigurationLoader.hpp"
#include "ostrel/system-state/Webserver.hpp"

#include <memory>

namespace OstrelIot::SystemService {

// The server with handlers of its own for each transport, over the one
// broker, port store and "system" loop. Both transports share the system
// password (kept through the given configuration loader), so a change
// through either holds on both, the token signing keys and the throttle of
// failed password checks (which a later checker of the same password may
// share as well).
std::unique_ptr<Webserver> composeSystemStateWebserver(
    std::shared_ptr<IBroker> broker, std::shared_ptr<WebserverPortStore> portStore,
    std::shared_ptr<ServiceAsioHandler> systemLoop, std::unique_ptr<IConfigurationLoader> configurationLoader,
    std::shared_ptr<LoginThrottle> loginThrottle = std::make_shared<LoginThrottle>());

}  // namespace OstrelIot::SystemService
