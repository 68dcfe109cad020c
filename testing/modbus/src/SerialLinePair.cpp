#include "ostrel/testing/SerialLinePair.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace OstrelIot::Testing {

SerialLinePair::SerialLinePair()
    : first_(directory_ / "first"),
      second_(directory_ / "second"),
      socat_(std::make_unique<ChildProcess>(std::vector<std::string>{"socat", "pty,raw,echo=0,link=" + first_.string(),
                                                                     "pty,raw,echo=0,link=" + second_.string()})) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(std::filesystem::exists(first_) && std::filesystem::exists(second_))) {
        if (std::chrono::steady_clock::now() > deadline || !socat_->running()) {
            throw std::runtime_error("socat made no pseudo-terminal pair (is it installed?)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace OstrelIot::Testing
