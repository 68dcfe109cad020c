/*
 * Builds the system state web server from its parts. One password, one set of signing keys and one
 * throttle are shared by two handler sets, one for HTTP and one for HTTPS, while each set gets its
 * own file helpers and authenticators. The broker, the port store and the loop come from the
 * caller.
 */
#include "ostrel/system-state/SystemStateComposition.hpp"

#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/system-state/JWTValidator.hpp"

namespace OstrelIot::SystemService {

namespace {

// What both server instances share: the password, the keys that sign their
// tokens (a token of one opens the other, and a password change ends them on
// both) and the count of failed password checks per client.
struct SharedAuthentication {
    std::shared_ptr<SystemPassword> password;
    std::shared_ptr<TokenSigningKeys> keys;
    std::shared_ptr<LoginThrottle> throttle;
};

// Each call makes a new validator, which the authenticator owns; the keys behind it are the shared
// ones, so the authenticators check against the same state.
JWTAuthenticator newAuthenticator(SharedAuthentication const& shared) {
    return JWTAuthenticator(std::make_unique<JWTValidator>(shared.keys));
}

// Static files and system information get no authenticator; projects and sessions get one each.
SystemStateHandlers newHandlers(std::shared_ptr<IBroker> const& broker, SharedAuthentication const& shared) {
    return SystemStateHandlers{
        StaticFileHandling(
            std::make_unique<DirectoryHelper>(),
            StaticFilePathHelper(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>())),
        AuthenticationHandling(shared.password, shared.keys, shared.throttle),
        ProjectHandling(
            broker, newAuthenticator(shared),
            std::make_unique<ProjectHelper>(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                                            std::make_unique<DirectoryHelper>())),
        TessalSessionsHandling(broker, newAuthenticator(shared)),
        SystemInfoHandling(std::make_unique<DirectoryHelper>(), std::make_unique<FileHandling>())};
}

}  // namespace

std::unique_ptr<Webserver> composeSystemStateWebserver(std::shared_ptr<IBroker> broker,
                                                       std::shared_ptr<WebserverPortStore> portStore,
                                                       std::shared_ptr<ServiceAsioHandler> systemLoop,
                                                       std::unique_ptr<IConfigurationLoader> configurationLoader,
                                                       std::shared_ptr<LoginThrottle> loginThrottle) {
    SharedAuthentication const shared{std::make_shared<SystemPassword>(std::move(configurationLoader)),
                                      std::make_shared<TokenSigningKeys>(), std::move(loginThrottle)};
    // The handlers are built twice because each server routes to its own set. Both calls only read
    // broker and shared, so the order in which the arguments are evaluated does not matter.
    return std::make_unique<Webserver>(newHandlers(broker, shared), newHandlers(broker, shared), std::move(portStore),
                                       std::move(systemLoop));
}

}  // namespace OstrelIot::SystemService
