#pragma once

#include "ostrel/core/TimePoint.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace OstrelIot::AlertNotifier {

// How long the alert log keeps ended alerts: the project's "Alert.LogDepth"
// in days, 0 for ever.
class AlertLogDepth {
public:
    // The days of a value. A negative, non-numeric or overflowing value
    // would put the cut-off in the future and delete alerts just raised: it
    // gives nothing (no deletion), with a warning once per value, since the
    // retention pass asks every 30 seconds.
    std::optional<std::uint32_t> days(nlohmann::json const& value);
    // The retention cut-off for a day count: empty for 0 (keep everything),
    // never later than now.
    static std::optional<TimePoint> cutoff(TimePoint now, std::uint32_t days);

private:
    std::unordered_set<std::string> warned;
};

}  // namespace OstrelIot::AlertNotifier
