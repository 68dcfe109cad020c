#pragma once

#include "ostrel/waits/WaitInterrupt.hpp"

namespace OstrelIot::OpcUa {

// The drivers' interrupt of their network waits: every wait of the
// connections that share it (connect, send, receive, the wait for a
// response) returns with BadConnectionClosed once it is given.
using WaitInterrupt = OstrelIot::WaitInterrupt;

}  // namespace OstrelIot::OpcUa
