#include "AlertLogDepth.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace OstrelIot::AlertNotifier {

std::optional<std::uint32_t> AlertLogDepth::days(nlohmann::json const& value) {
    constexpr auto largest = std::numeric_limits<std::uint32_t>::max();
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= largest) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        auto const number = value.get<std::int64_t>();
        if (number >= 0 && number <= static_cast<std::int64_t>(largest)) return static_cast<std::uint32_t>(number);
    } else if (value.is_number_float()) {
        // A fraction of a day is dropped.
        auto const number = value.get<double>();
        if (number >= 0.0 && std::trunc(number) <= static_cast<double>(largest)) {
            return static_cast<std::uint32_t>(std::trunc(number));
        }
    }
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
