#pragma once

#include <string_view>

namespace OstrelIot {

// A step between two writes of one change. When the environment variable
// "OSTREL_KILL_AT" names it, the process is killed there (SIGKILL, as a
// power loss or a supervisor would end it), so that a test can show that a
// start after a kill at any step finds the old state or the new one, whole.
// Unarmed it costs one comparison of the step's name with nothing.
void killPoint(std::string_view step);

}  // namespace OstrelIot
