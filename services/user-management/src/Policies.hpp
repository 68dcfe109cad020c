#pragma once

#include "ostrel/broker/UserServerError.hpp"
#include "ostrel/core/TimePoint.hpp"
#include "ostrel/core/UserDefinition.hpp"
#include "ostrel/core/UserPolicy.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace OstrelIot::UserManagement {

// The numbers the engineering tool gives the policy settings.
enum class AccountPolicy : int {
    FailedLoginsBeforeLock = 1,
};
enum class PasswordPolicy : int {
    AgeingAvailable = 1,
    MaximumAgeDays = 2,
    CharacterClasses = 3,
    UpperAndLowerCase = 4,
    Digit = 5,
    SpecialCharacter = 6,
    RulesApply = 7,
    MinimumLength = 8,
    History = 9,
};

// The accounts that the engineering tool creates in every project. They are
// never locked by wrong passwords, so that a device cannot be shut out of
// its own service account.
inline constexpr std::string_view BUILT_IN_ADMINISTRATOR_ID = "5b2e8d71-c4a9-4f36-9d0e-7a13f6c28b94";
inline constexpr std::string_view BUILT_IN_SERVICE_ID = "e91c3a57-2d8b-4b60-a7f4-3c5e9d02b1a6";
inline bool isBuiltInAccount(std::string_view id) {
    return id == BUILT_IN_ADMINISTRATOR_ID || id == BUILT_IN_SERVICE_ID;
}

// What is stored of a password: the Base64 text of its SHA-1 digest. The
// operator front ends send that same text at login, so the form is fixed.
std::string passwordDigest(std::string const& password);
// Whether two digests are equal, in a time that does not tell how many of
// their leading characters match.
bool sameDigest(std::string_view a, std::string_view b);

class PasswordValidator {
public:
    // Ok, or PasswordRuleBroken when the password lacks a character class
    // that the policies require. Only ASCII characters belong to a class.
    static UserServerError checkSecurePassword(std::vector<UserPasswordPolicy> const& policies,
                                               std::string_view password);
};

// The rules a new password must keep: Ok or PasswordRuleBroken. Checked on
// the text as the client sent it; the length counts characters, not bytes.
UserServerError checkPasswordRules(std::vector<UserPasswordPolicy> const& policies, std::string_view password);

struct Policies {
    std::vector<UserAccountPolicy> account;
    std::vector<UserPasswordPolicy> password;
};

// Whether the password is the user's. A user without a password (an empty
// stored text) has no password login at all.
bool rightPassword(UserDefinition const& user, std::string_view password);

// The password check of a login. The given password is compared with the
// stored text as it is (the front end sends the digest). A right password
// resets the failed-login count, unless it has expired: then the account is
// disabled (PasswordExpired). A wrong one counts as recordFailedLogin says.
// Changes the user record; the caller writes it.
UserServerError checkUserLoginPassword(UserDefinition& user, std::string_view password, Policies const& policies,
                                       TimePoint now);

// Counts one failed password check against the account policy: Ok is never
// answered; WrongNameOrPassword, or AccountDisabledNow when this failure
// reached the limit and disabled the account.
UserServerError recordFailedLogin(UserDefinition& user, std::vector<UserAccountPolicy> const& accountPolicies);

}  // namespace OstrelIot::UserManagement
