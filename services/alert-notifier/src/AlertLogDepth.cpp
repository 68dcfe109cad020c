#include "AlertLogDepth.hpp"

#include "ostrel/core/NumberFit.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace OstrelIot::AlertNotifier {

std::optional<std::uint32_t> AlertLogDepth::days(nlohmann::json const& value) {
    // A fraction of a day is dropped; a negative number counts no days.
    auto const number = narrowNumber<std::uint32_t>(value);
    if (number.exact() || (number.fit == Fit::Fraction && !(value.get<double>() < 0))) return number.held;
    auto text = value.dump();
    // The value comes from a project file: only so much of it reaches the log.
    if (text.size() > 64) text = text.substr(0, 64) + "...";
    if (warned.size() < 64 && warned.insert(text).second) {
        spdlog::warn("alert-notifier: Alert.LogDepth {} is no day count: no old alerts are deleted", text);
    }
    return std::nullopt;
}

std::optional<TimePoint> AlertLogDepth::cutoff(TimePoint now, std::uint32_t days) {
    if (days == 0) return std::nullopt;
    // At most 2^32 days, about 3.7e17 ms: within the 64-bit count.
    return now - std::chrono::milliseconds(static_cast<std::int64_t>(days) * 86'400'000);
}

}  // namespace OstrelIot::AlertNotifier
