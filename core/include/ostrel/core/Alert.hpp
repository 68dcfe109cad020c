#pragma once

#include "ostrel/core/AlertType.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace OstrelIot {

// State of an alert instance; the alert notifier owns the transitions.
enum class AlertState : std::int32_t {
    Active = 0,
    GoneUnacknowledged = 1,
    ActiveAcknowledged = 2,
    Ended = 3,
    ActiveCommented = 4,
    GoneUncommented = 5,
    GoneUnacknowledgedUncommented = 6,
};

// One alert instance; the field names are the alert database's columns.
struct Alert {
    std::uint64_t id = 0;
    // The number of its definition.
    std::uint64_t definitionNumber = 0;
    AlertState state = AlertState::Active;
    // Version of the definition the alert was raised with.
    std::string versionId;
    std::optional<TimePoint> acknowledgeTime;
    std::optional<TimePoint> goneTime;
    TimePoint creationTime{};
    // At most MAX_ALERT_COMMENT_BYTES.
    std::string comment;
    // Language number to text.
    std::map<std::uint32_t, std::string> texts;
    AlertType alertType = AlertType::Alert;
    std::string group1;
    std::string group2;
    std::string group3;
    std::string group4;

    bool operator==(Alert const&) const = default;
};

// An operator's note on an alert: a few sentences. A longer one is refused
// wherever a comment enters, since every alert it names stores it, every
// grid row shows it and every export repeats it.
inline constexpr std::size_t MAX_ALERT_COMMENT_BYTES = 4 * 1024;

// Names one alert in acknowledge, gone and comment requests; the field names
// are the keys of the operator front end's grid requests.
struct AlertRequest {
    // The definition's number.
    std::uint32_t Number = 0;
    // The alert's id.
    std::uint32_t Instance = 0;

    bool operator==(AlertRequest const&) const = default;
};

// One changed alert as published to the alert update handlers.
struct AlertUpdate {
    Alert alert;
    // 1 raised, 2 changed, 3 ended.
    std::int32_t type = 0;

    bool operator==(AlertUpdate const&) const = default;
};

}  // namespace OstrelIot
