/*
 * Wires a Host together from its parts. The parts depend on each other in one direction, so
 * composeHost fills them in order: the loop and the two stores first, then the broker that uses
 * them, then the web server, and last the system service that takes the web server over. The loop,
 * the stores, the broker and the password throttle are shared by pointer, while configuration
 * loaders and project helpers are created anew for each taker.
 */
#include "ostrel/host/HostComposition.hpp"

#include "ostrel/host/broker/BrokerComposition.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/host/StaticServiceLoader.hpp"
#include "ostrel/system-state/SystemStateComposition.hpp"

namespace OstrelIot::SystemService {

namespace {

constexpr char const* SYSTEM_LOGIN_TOKEN_KEY_FILE = "system-login-token.key";

std::unique_ptr<ProjectHelper> newProjectHelper() {
    return std::make_unique<ProjectHelper>(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                                           std::make_unique<DirectoryHelper>());
}

}  // namespace

std::unique_ptr<ConfigurationLoader> newConfigurationLoader() {
    return std::make_unique<ConfigurationLoader>(std::make_unique<FileHandling>(), newProjectHelper(),
                                                 std::make_unique<DirectoryHelper>());
}

ServiceConfigurator newServiceConfigurator() {
    return ServiceConfigurator(std::make_unique<FileHandling>(), newProjectHelper());
}

Host composeHost(std::shared_ptr<ServiceAsioHandler> systemLoop) {
    return composeHost(std::move(systemLoop), std::make_unique<StaticServiceLoader>());
}

// The loader is the one part a caller can choose; the overload above passes a StaticServiceLoader.
Host composeHost(std::shared_ptr<ServiceAsioHandler> systemLoop, std::unique_ptr<IServiceLoader> serviceLoader) {
    Host host;
    host.systemLoop = std::move(systemLoop);
    host.portStore = std::make_shared<WebserverPortStore>();
    host.serviceStore =
        std::make_shared<ServiceStore>(newServiceConfigurator(), newConfigurationLoader(), std::move(serviceLoader));

    // The parameter has been moved from, so the loop is reached through host from here on.
    auto const& loop = host.systemLoop;
    // One count of failed system password checks for the system-state
    // servers and every service that checks that password.
    // Its tokens' key is kept in the user data folder, so they outlive a
    // restart.
    auto const systemPasswordThrottle = std::make_shared<LoginThrottle>(LoginThrottleSettings{
        .tokenKey = LoginThrottle::tokenKeyKeptIn(
            DirectoryHelper().getFolderLocation(OstrelIotDirectory::UserData) / SYSTEM_LOGIN_TOKEN_KEY_FILE,
            "system")});
    host.broker =
        createBroker({loop, host.serviceStore, host.portStore, newProjectHelper(), newConfigurationLoader(),
                      std::make_unique<ServiceConfigurator>(newServiceConfigurator()), systemPasswordThrottle});

    // Needs the finished broker, and must exist before the system service, which takes it over by
    // the move below.
    auto webserver = composeSystemStateWebserver(host.broker, host.portStore, loop, newConfigurationLoader(),
                                                 systemPasswordThrottle);
    host.systemService =
        std::make_unique<SystemService>(host.broker, host.serviceStore, loop, std::make_unique<DirectoryHelper>(),
                                        newConfigurationLoader(), std::move(webserver));
    return host;
}

}  // namespace OstrelIot::SystemService
