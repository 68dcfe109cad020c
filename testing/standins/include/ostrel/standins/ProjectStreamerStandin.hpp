#pragma once

#include "ostrel/broker/ISystemRestartStatusHandler.hpp"
#include "ostrel/standins/StandinService.hpp"

#include <memory>

namespace OstrelIot::Standins {

// Stands in for the project streamer: nobody can find the device or upload.
class ProjectStreamerStandin : public StandinService, public ISystemRestartStatusHandler {
public:
    static std::shared_ptr<IService> create() {
        return std::shared_ptr<ProjectStreamerStandin>(new ProjectStreamerStandin);
    }

    void systemRestartStatusChanged(SystemRestartStatus status) override {
        calls.call("systemRestartStatusChanged", status);
    }

private:
    ProjectStreamerStandin() : StandinService("project-streamer", "project-streamer", "System Management") {}
};

}  // namespace OstrelIot::Standins
