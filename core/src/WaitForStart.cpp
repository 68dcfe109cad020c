#include "ostrel/core/WaitForStart.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace OstrelIot {

void waitForStart(IService const& service) {
    constexpr int pauses = 50;
    constexpr auto pauseLength = std::chrono::milliseconds(200);
    for (int pause = 0; pause < pauses && !service.started(); ++pause) {
        // sleep_for resumes after a signal, so a pause is never cut short.
        std::this_thread::sleep_for(pauseLength);
    }
    if (!service.started()) {
        throw std::runtime_error("Service not started");
    }
}

}  // namespace OstrelIot
