#include "ostrel/core/WaitForStart.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"

#include <chrono>
#include <stdexcept>

namespace OstrelIot {

void waitForStart(IService const& service) {
    constexpr int pauses = 50;
    constexpr auto pauseLength = std::chrono::milliseconds(200);
    for (int pause = 0; pause < pauses && !service.started(); ++pause) {
        // A signal never cuts a pause short; the stop of the asking service
        // does, as it ends that service's other waits.
        if (!ServiceAsioHandler::pauseAsking(pauseLength)) {
            throw QueryEnded("the stop ended its wait for the start of " + service.serviceName());
        }
    }
    if (!service.started()) {
        throw std::runtime_error("Service not started");
    }
}

}  // namespace OstrelIot
