#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace OstrelIot {

// Event: JSON notifications of the script engine for the operator sessions.
// The lists are taken by value: each receiver owns what it gets.
class IScripterUpdateHandler {
public:
    virtual ~IScripterUpdateHandler() = default;
    virtual void sendBroadcastScriptNotification(std::vector<nlohmann::json> messages) = 0;
    virtual void sendMulticastScriptNotification(std::vector<std::uint32_t> sessionIds,
                                                 std::vector<nlohmann::json> messages) = 0;
};

}  // namespace OstrelIot
