#include "ostrel/core/KillPoint.hpp"

#include <csignal>
#include <cstdlib>
#include <string>

namespace OstrelIot {

namespace {

// Read once: the environment of a running process does not change.
std::string const& armedStep() {
    static std::string const armed = [] {
        char const* step = std::getenv("OSTREL_KILL_AT");
        return std::string(step ? step : "");
    }();
    return armed;
}

}  // namespace

void killPoint(std::string_view step) {
    auto const& armed = armedStep();
    if (armed.empty() || armed != step) return;
    ::raise(SIGKILL);
}

}  // namespace OstrelIot
