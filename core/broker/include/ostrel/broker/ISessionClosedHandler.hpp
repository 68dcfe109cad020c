#pragma once

#include <cstdint>

namespace OstrelIot {

// Event: an operator web session has ended; subscribers drop its state.
class ISessionClosedHandler {
public:
    virtual ~ISessionClosedHandler() = default;
    virtual void onSessionClosed(std::uint32_t sessionId) = 0;
};

}  // namespace OstrelIot
