#pragma once

#include <string>

namespace OstrelIot {

// The name of an event loop and its worker thread. A type of its own so that
// the composition root can hand the host's loop its name by type.
struct ServiceName {
    std::string value;

    friend bool operator==(ServiceName const&, ServiceName const&) = default;
};

}  // namespace OstrelIot
