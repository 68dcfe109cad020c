#include "ostrel/project-streamer/Service.hpp"

#include "ProjectStreamer.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::ProjectStreamer {

namespace {

constexpr std::uint16_t DEFAULT_SCAN_PORT = 16800;
constexpr std::uint16_t DEFAULT_SEND_PORT = 16810;
// The engineering tool always asks here. "statusPort", "bindAddress" and
// "uploadIdleTimeout" are not among the defaults: they exist for a device
// whose port 16620 is taken or that should be reached on one interface
// only, and for tests, which keep every server on the loopback interface
// and do not wait a minute for an idle upload to end.
constexpr std::uint16_t STATUS_PORT = 16620;
// Milliseconds an upload connection may go without a byte arriving. The
// tool sends a project in one go; a connection that stops holds the
// transfer folder and what is already written of it.
constexpr std::uint32_t UPLOAD_IDLE_TIMEOUT = 60 * 1000;

StreamerEndpoints endpointsOf(ConfigurationMap const& configuration) {
    StreamerEndpoints endpoints;
    endpoints.scan.value =
        ConfigurationHelper::readNumberDefault<std::uint16_t>(configuration, "scanRequestPort", DEFAULT_SCAN_PORT);
    endpoints.stream.value =
        ConfigurationHelper::readNumberDefault<std::uint16_t>(configuration, "sendPort", DEFAULT_SEND_PORT);
    endpoints.status.value =
        ConfigurationHelper::readNumberDefault<std::uint16_t>(configuration, "statusPort", STATUS_PORT);
    endpoints.address =
        boost::asio::ip::make_address(ConfigurationHelper::readStringDefault(configuration, "bindAddress", "0.0.0.0"));
    endpoints.uploadIdleTimeout = std::chrono::milliseconds(ConfigurationHelper::readNumberInRange<std::uint32_t>(
        configuration, "uploadIdleTimeout", 1, UINT32_MAX, UPLOAD_IDLE_TIMEOUT, "project-streamer"));
    return endpoints;
}

}  // namespace

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

Service::~Service() = default;

ConfigurationMap Service::defaultConfig() const {
    return {{"scanRequestPort", TagValue(DEFAULT_SCAN_PORT)}, {"sendPort", TagValue(DEFAULT_SEND_PORT)}};
}

void Service::start(ConfigurationMap const& configuration) {
    // A running instance holds the ports the new one is about to bind.
    runtime.stop();
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    // Built on the service's own thread: a server that fails half-way is
    // then taken down there too, never beside completions of its sockets.
    auto core =
        handler->callInContextReturn<std::unique_ptr<ProjectStreamer>>([&]() -> std::unique_ptr<ProjectStreamer> {
            try {
                return ProjectStreamer::create(handler, broker, endpointsOf(configuration), configuration);
            } catch (std::exception const& error) {
                spdlog::error("project-streamer: Couldn't start");
                spdlog::warn("project-streamer: {}", error.what());
                return nullptr;
            }
        });
    // Without a core the runtime stops the loop again; with one it destroys
    // the core only after the loop has stopped.
    runtime.start(std::move(handler), std::move(core));
}

void Service::stop() { runtime.stop(); }

bool Service::started() const { return runtime.started(); }

ConfigurationMap Service::currentConfig() const {
    return runtime.query<ConfigurationMap>([](ProjectStreamer& core) { return core.getConfiguration(); });
}

void Service::systemRestartStatusChanged(SystemRestartStatus status) {
    runtime.post([status](ProjectStreamer& core) { core.systemRestartStatusChanged(status); });
}

}  // namespace OstrelIot::ProjectStreamer
