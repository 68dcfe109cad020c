#pragma once

#include <cstdint>

namespace OstrelIot {

// Result code of the user-management operations that change users or
// passwords, and the error code of a login. The numbers travel to the
// operator front end unchanged.
enum class UserServerError : std::int32_t {
    Ok = 0,
    WrongNameOrPassword = 2,
    AccountDisabledNow = 3,
    AccountDisabled = 4,
    PasswordExpired = 5,
    UserExists = 6,
    PasswordRuleBroken = 9,
    PasswordUsedBefore = 10,
    OwnUserNotDeletable = 13,
    UnknownUserId = 15,
    // The user logged in on the requesting session may not change that user;
    // the operator server answers it with 403, so it never reaches a screen.
    NotPermitted = 403,
    // A user record beyond the bounds of a user (DefinitionBounds), or a new
    // user beyond the bound of the table; the operator server answers it
    // with 400, as it answers a request it cannot read.
    InvalidData = 400,
    // An unknown id on update, or no running user management at all.
    NotAvailable = 99,
};

}  // namespace OstrelIot
