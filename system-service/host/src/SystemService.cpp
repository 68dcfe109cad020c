#include "ostrel/host/SystemService.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/GlobalConfigurationFile.hpp"
#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/core/Util.hpp"
#include "ostrel/host/ServiceConfiguration.hpp"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace OstrelIot::SystemService {

namespace {

constexpr char const* SYSTEM_WEBSERVER = "system-webserver";
constexpr std::uint16_t DEFAULT_HTTP_PORT = 16701;
constexpr std::uint16_t DEFAULT_HTTPS_PORT = 17701;
// Every route takes a small JSON object (a password, a token, a project
// name: the largest, a refresh token, is about 200 bytes), parsed on the
// system loop, some of them before any login: a body is bounded by what the
// routes take, with room to spare, and never by what a parser can swallow
// in seconds.
Web::ServerSettings const DEFAULT_LIMITS{.bodyLimit = 64 * 1024, .bodyBudget = 16 * 64 * 1024};
// How often the heap is looked at, and how much free memory must have come
// back resident before it is given back. At a release every 10 s a busy
// program held up to 4 MB more now and then: what the tag updates of a few
// seconds had freed. A release on every look stopped every loop that
// allocated meanwhile (a screen's pushed value, an answer) for 40 to 240 ms
// every 2 s on a loaded machine: a look or a release now waits while it
// would cost that much (FreeHeapRelease), and so did, with 256 cyclic
// scripts that allocate, a release of what the script engine had freed (0.1
// to 1.1 s). What comes back resident is the kernel's count: at 10,000 tags
// and 10 screens the tag updates and the screens' messages touched 7 to 9 MB
// of free heap again within 2 to 4 s of a release (a loaded machine), while
// the free bytes stayed where they were.
// 2 MiB keeps the program within about that of what a release every 2 s
// left, and makes every release give back at least as much.
constexpr unsigned long long FREE_HEAP_RELEASE_PERIOD_MS = 2'000;
constexpr std::size_t FREE_HEAP_WORTH_RELEASING = 2 * 1024 * 1024;

// The connection and body limits both servers share.
Web::ServerSettings serverLimits(ConfigurationMap const& settings) {
    Web::ServerSettings limits;
    limits.maxConnections = ConfigurationHelper::readNumberDefault<std::uint32_t>(
        settings, "systemStateMaxConnections", static_cast<std::uint32_t>(DEFAULT_LIMITS.maxConnections));
    limits.maxConnectionsPerAddress = ConfigurationHelper::readNumberDefault<std::uint32_t>(
        settings, "systemStateMaxConnectionsPerAddress",
        static_cast<std::uint32_t>(DEFAULT_LIMITS.maxConnectionsPerAddress));
    // Fixed by what the routes take (see there): a stored setting of the
    // size ("systemStateMaxBodySize") no longer counts.
    limits.bodyLimit = DEFAULT_LIMITS.bodyLimit;
    limits.bodyBudget = ConfigurationHelper::readNumberDefault<std::uint32_t>(
        settings, "systemStateMaxBodyBytesInFlight", static_cast<std::uint32_t>(DEFAULT_LIMITS.bodyBudget));
    limits.bodyIdleTimeout = std::chrono::milliseconds(ConfigurationHelper::readNumberDefault<std::uint32_t>(
        settings, "systemStateBodyIdleTimeout", static_cast<std::uint32_t>(DEFAULT_LIMITS.bodyIdleTimeout.count())));
    return limits;
}

}  // namespace

SystemService::SystemService(std::shared_ptr<IBroker> broker, std::shared_ptr<IServiceStore> serviceStore,
                             std::shared_ptr<ServiceAsioHandler> systemLoop,
                             std::unique_ptr<IDirectoryHelper> directoryHelper,
                             std::unique_ptr<IConfigurationLoader> configurationLoader,
                             std::unique_ptr<ISystemStateWebserver> systemStateWebserver)
    : broker(std::move(broker)),
      serviceStore(std::move(serviceStore)),
      systemLoop(std::move(systemLoop)),
      systemStateWebserver(std::move(systemStateWebserver)),
      directoryHelper(std::move(directoryHelper)),
      configurationLoader(std::move(configurationLoader)) {}

ConfigurationMap SystemService::defaultConfig() const {
    return {
        {"systemStateHttpEnabled", true},
        {"systemStateHttpPort", "16701"},
        {"systemStateHttpsEnabled", false},
        {"systemStateHttpsPort", "17701"},
        {"systemStateHttpsCert", "cert.pem"},
        {"systemStateHttpsCertKey", "key.pem"},
        {"systemStateMaxConnections", DEFAULT_LIMITS.maxConnections},
        {"systemStateMaxConnectionsPerAddress", DEFAULT_LIMITS.maxConnectionsPerAddress},
        {"systemStateMaxBodyBytesInFlight", DEFAULT_LIMITS.bodyBudget},
        {"systemStateBodyIdleTimeout", static_cast<std::uint64_t>(DEFAULT_LIMITS.bodyIdleTimeout.count())},
    };
}

ConfigurationMap SystemService::currentConfig() const {
    std::lock_guard lock(mutex);
    return configuration;
}

void SystemService::setBroker(std::shared_ptr<IBroker> const& /*broker*/) {
    throw std::logic_error("Can't set broker in system service!");
}

void SystemService::start(ConfigurationMap const& startConfiguration) {
    {
        std::lock_guard lock(mutex);
        if (isStarted) {
            return;
        }
        configuration = startConfiguration;
        isStarted = true;
    }

    spdlog::info("system: User data is located at {}",
                 Util::pathToUtf8String(directoryHelper->getFolderLocation(OstrelIotDirectory::UserData)));
    spdlog::info("system: Projects are located at {}",
                 Util::pathToUtf8String(directoryHelper->getFolderLocation(OstrelIotDirectory::Projects)));
    spdlog::info("system: Databases are located at {}",
                 Util::pathToUtf8String(directoryHelper->getFolderLocation(OstrelIotDirectory::Databases)));

    spdlog::info("system: Will load services");
    auto const services = serviceStore->load(configurationLoader->getGlobalConfiguration());
    spdlog::info("system: Will start services");
    setBrokerInServices(services);
    broker->start(services);
    startSystemStateWebservers();
    serviceStore->start();
    // The memory the start needed on its way (the project's files parsed,
    // the definitions handed to each service) is free now or soon, but
    // would stay resident; so would the peak of a later project switch.
    if (systemLoop) {
        systemLoop->callInContext([loop = systemLoop.get()] {
            loop->callInContextCyclic(FREE_HEAP_RELEASE_PERIOD_MS,
                                      [release = FreeHeapRelease(FREE_HEAP_WORTH_RELEASING)]() mutable {
                                          release.releaseIfDue();
                                          return true;
                                      });
        });
    }

    stopPromise.get_future().wait();
    // First, so that a project switch or deletion that runs now ends with
    // its services stopped instead of starting them again.
    serviceStore->refuseStarts();
    // Whatever a service waits for of another now is not needed any more; a
    // queued copy of every tag for a service that stops next would hold the
    // tag cache, and with it every stop that still reads a tag. A stop's
    // last steps (the shutdown scripts') keep their reads, and so do the
    // services' stops that a project switch on the "system" loop runs.
    ServiceAsioHandler::endEveryLoopsQueries();

    // No project switch, driver start or reconfiguration may begin once the
    // services are being stopped; one that runs now is finished first, and
    // whatever it left running is stopped below.
    if (systemLoop) {
        systemLoop->stop();
    }
    serviceStore->stop();
}

void SystemService::stop() {
    std::lock_guard lock(mutex);
    if (!isStarted) {
        return;
    }
    spdlog::info("system: Will stop services");
    isStarted = false;
    stopPromise.set_value();
}

void SystemService::setBrokerInServices(std::vector<std::shared_ptr<IService>> const& services) {
    for (auto const& service : services) {
        service->setBroker(broker);
    }
}

bool SystemService::systemServerLoad() {
    ServiceConfiguration const flagsOf(configurationLoader->getGlobalConfiguration());
    return ServiceConfiguration::isLoaded(flagsOf.getServiceFlags(SYSTEM_WEBSERVER));
}

void SystemService::startSystemStateWebservers() {
    if (!systemServerLoad()) {
        return;
    }
    auto const settings = currentConfig();
    Web::ServerPairSettings transports;
    transports.httpEnabled = ConfigurationHelper::readBoolDefault(settings, "systemStateHttpEnabled", false);
    transports.httpPort =
        ConfigurationHelper::readNumberDefault<std::uint16_t>(settings, "systemStateHttpPort", DEFAULT_HTTP_PORT);
    transports.httpsEnabled = ConfigurationHelper::readBoolDefault(settings, "systemStateHttpsEnabled", false);
    transports.httpsPort =
        ConfigurationHelper::readNumberDefault<std::uint16_t>(settings, "systemStateHttpsPort", DEFAULT_HTTPS_PORT);
    transports.tls = {ConfigurationHelper::readStringDefault(settings, "systemStateHttpsCert", "cert.pem"),
                      ConfigurationHelper::readStringDefault(settings, "systemStateHttpsCertKey", "key.pem")};
    transports.server = serverLimits(settings);
    transports.server.clientBudgets = clientBudgetsOf(broker.get());
    transports.server.allowedHostNames = readAllowedHostNames(*directoryHelper, FileHandling());
    if (transports.httpEnabled || transports.httpsEnabled) {
        systemStateWebserver->start(transports);
    }
}

}  // namespace OstrelIot::SystemService
