#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace OstrelIot {

// The result of a login; the field names are the keys of its web form. An
// empty name means that no user is logged in.
struct UserSession {
    std::string userSessionId;
    std::string name;
    std::string fullName;
    std::vector<std::int32_t> rights;
    std::vector<std::int32_t> areas;
    bool changePassword = false;
    std::string language;
    // Result code of the login.
    std::int32_t errorCode = 0;
    // Days until the password expires.
    std::int16_t expireDays = 0;

    bool operator==(UserSession const&) const = default;
};

// A login request.
struct UserLoginMessage {
    // The user's identification.
    std::string name;
    std::string password;
    // The operator session that logs in; the operator web server fills it in.
    std::uint32_t sessionId = 0;

    bool operator==(UserLoginMessage const&) const = default;
};

}  // namespace OstrelIot
