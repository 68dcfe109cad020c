#include "ostrel/system-state/SystemStateComposition.hpp"

#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/system-state/JWTValidator.hpp"

namespace OstrelIot::SystemService {

namespace {

JWTAuthenticator newAuthenticator() {
    return JWTAuthenticator(std::make_unique<JWTValidator>());
}

template <class Transport>
std::unique_ptr<Webserver<Transport>> newWebserver(std::shared_ptr<IBroker> const& broker,
                                                   std::shared_ptr<WebserverPortStore> const& portStore,
                                                   std::shared_ptr<ServiceAsioHandler> const& systemLoop,
                                                   std::shared_ptr<SystemPassword> const& password) {
    return std::make_unique<Webserver<Transport>>(
        StaticFileHandling(std::make_unique<DirectoryHelper>(),
                           StaticFilePathHelper(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>())),
        AuthenticationHandling(password),
        ProjectHandling(broker, newAuthenticator(),
                        std::make_unique<ProjectHelper>(std::make_unique<FileHandling>(),
                                                        std::make_unique<DirectoryHandling>(),
                                                        std::make_unique<DirectoryHelper>())),
        TessalSessionsHandling(broker, newAuthenticator()),
        SystemInfoHandling(std::make_unique<DirectoryHelper>(), std::make_unique<FileHandling>()), portStore,
        systemLoop);
}

}  // namespace

SystemStateWebservers composeSystemStateWebservers(std::shared_ptr<IBroker> broker,
                                                   std::shared_ptr<WebserverPortStore> portStore,
                                                   std::shared_ptr<ServiceAsioHandler> systemLoop,
                                                   std::unique_ptr<IConfigurationLoader> configurationLoader) {
    auto password = std::make_shared<SystemPassword>(std::move(configurationLoader));
    return {newWebserver<Web::Tcp>(broker, portStore, systemLoop, password),
            newWebserver<Web::Tls>(broker, portStore, systemLoop, password)};
}

}  // namespace OstrelIot::SystemService
