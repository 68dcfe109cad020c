/*
 * Starts socat and returns only when both device links exist, so a caller can open either end at
 * once.
 */
#include "ostrel/testing/SerialLinePair.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace OstrelIot::Testing {

SerialLinePair::SerialLinePair()
    : firstPath(directory / "first"),
      secondPath(directory / "second"),
      socat(std::make_unique<ChildProcess>(std::vector<std::string>{
          "socat", "pty,raw,echo=0,link=" + firstPath.string(), "pty,raw,echo=0,link=" + secondPath.string()})) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(std::filesystem::exists(firstPath) && std::filesystem::exists(secondPath))) {
        // Ends the wait early when socat has exited, as the links would then never appear;
        // otherwise it gives up after ten seconds.
        if (std::chrono::steady_clock::now() > deadline || !socat->running()) {
            throw std::runtime_error("socat made no pseudo-terminal pair (is it installed?)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace OstrelIot::Testing
