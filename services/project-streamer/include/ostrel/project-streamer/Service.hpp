#pragma once

#include "ostrel/broker/ISystemRestartStatusHandler.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"

#include <memory>

namespace OstrelIot::ProjectStreamer {

class ProjectStreamer;

// The project streamer service "project-streamer": lets the engineering tool
// find the device (UDP "scanRequestPort"), upload a project (TCP "sendPort")
// and follow the switch to it (HTTP status API on 16620). It only moves calls
// onto its own thread, where the core lives. The host reports its restarts
// to it directly and never stops it for a project switch.
class Service : public ServiceBase, public ISystemRestartStatusHandler {
public:
    static std::shared_ptr<IService> create();
    ~Service() override;

    void start(ConfigurationMap const& configuration) override;
    void stop() override;
    bool started() const override;
    std::string serviceName() const override { return "project-streamer"; }
    std::string moduleName() const override { return "System Management"; }
    ConfigurationMap defaultConfig() const override;
    ConfigurationMap currentConfig() const override;

    void systemRestartStatusChanged(SystemRestartStatus status) override;

private:
    ServiceRuntime<ProjectStreamer> runtime;
};

// The composition root of the project streamer.
struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::ProjectStreamer
