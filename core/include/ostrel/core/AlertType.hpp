#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace OstrelIot {

// The class of an alert.
enum class AlertType : std::int32_t {
    Info = 0,
    Alert = 1,
    Warning = 2,
    Message = 3,
    Logging = 4,
    MachineTime = 5,
    State = 6,
    Times = 7,
    Availabilty = 8,
};

// One-letter code of each class, used in the names of the alert system
// variables. Looking up a value outside the enumeration throws std::out_of_range.
extern std::unordered_map<AlertType, std::string> const AlertTypLetters;

}  // namespace OstrelIot
