#pragma once

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/host/broker/WebserverPortStore.hpp"
#include "ostrel/core/LoginThrottle.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/host/IConfigurationLoader.hpp"
#include "ostrel/system-state/Webserver.hpp"

#include <memory>

namespace OstrelIot::SystemService {

struct SystemStateWebservers {
    std::unique_ptr<HttpWebserver> http;
    std::unique_ptr<HttpsWebserver> https;
};

// Both servers with handlers of their own, over the one broker, port store
// and "system" loop. They share the system password (kept through the given
// configuration loader), so a change through either holds on both, the
// token signing keys and the throttle of failed password checks (which a
// later checker of the same password may share as well).
SystemStateWebservers composeSystemStateWebservers(
    std::shared_ptr<IBroker> broker, std::shared_ptr<WebserverPortStore> portStore,
    std::shared_ptr<ServiceAsioHandler> systemLoop, std::unique_ptr<IConfigurationLoader> configurationLoader,
    std::shared_ptr<LoginThrottle> loginThrottle = std::make_shared<LoginThrottle>());

}  // namespace OstrelIot::SystemService
