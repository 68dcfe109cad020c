#pragma once

#include <cstdint>

namespace OstrelIot {

// The stage reached by a restart of the services, reported to the project
// streamer so that the engineering tool can follow a project switch.
enum class SystemRestartStatus : std::int32_t {
    RestartBegun = 0,
    ServicesStopped = 1,
    ServicesStarted = 2,
};

}  // namespace OstrelIot
