#pragma once

#include "ostrel/core/IService.hpp"

namespace OstrelIot {

// Requests can reach a service while the host is still starting it (a driver
// asks the tag definition store as soon as it runs). Such a service lets the
// caller wait up to 50 pauses of 200 ms for its start and then fails with
// std::runtime_error "Service not started". A caller on another service's
// loop stops waiting when that service stops (QueryEnded).
void waitForStart(IService const& service);

}  // namespace OstrelIot
