#pragma once

#include "ostrel/core/TimePoint.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// A user account; the field names are the keys of the project's user file.
struct UserDefinition {
    std::string ID;
    // The stored password digest.
    std::string Password;
    std::string Name;
    std::string FullName;
    std::string Email;
    std::string TelNr;
    std::string CellNr;
    // Default language.
    std::string DefLang;
    std::string Description;
    std::int16_t NotificationType = 0;
    bool PasswordAgeing = false;
    // Group ids.
    std::vector<std::string> AssignedGroups;
    // Identification code, for example of a badge.
    std::string IdentCode;
    bool IsRuntimeUser = false;
    bool ChangePasswordOnNextLogin = false;
    bool IsDisabled = false;
    std::int16_t FailedLoginCount = 0;
    // Earlier password digests.
    std::vector<std::string> PasswordHistory;
    std::optional<TimePoint> LastPasswordChange;
    std::optional<TimePoint> LastLogin;

    bool operator==(UserDefinition const&) const = default;
};

}  // namespace OstrelIot
