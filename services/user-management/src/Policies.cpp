#include "Policies.hpp"

#include "ostrel/core/Base64Hasher.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace OstrelIot::UserManagement {

namespace {

// Every rule reads the first policy of its type and ignores later ones.
template <class Policy, class Type>
Policy const* firstOfType(std::vector<Policy> const& policies, Type type) {
    auto const found = std::find_if(policies.begin(), policies.end(), [type](Policy const& policy) {
        return static_cast<int>(policy.type) == static_cast<int>(type);
    });
    return found == policies.end() ? nullptr : &*found;
}

bool isOn(UserPasswordPolicy const* policy) { return policy && policy->value == 1; }

// Code points of UTF-8 text: every byte that does not continue a sequence
// starts a character. Invalid text is counted the same way instead of
// failing, since the count only decides whether a password is long enough.
std::size_t characterCount(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

constexpr std::string_view SPECIAL_CHARACTERS = "-+_!@#$%^&*.,?";

}  // namespace

std::string passwordDigest(std::string const& password) { return Base64Hasher::hash(password, Base64HasherType::Sha1); }

bool sameDigest(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

UserServerError PasswordValidator::checkSecurePassword(std::vector<UserPasswordPolicy> const& policies,
                                                       std::string_view password) {
    bool digit = false, lower = false, upper = false, special = false;
    for (char const c : password) {
        digit = digit || (c >= '0' && c <= '9');
        lower = lower || (c >= 'a' && c <= 'z');
        upper = upper || (c >= 'A' && c <= 'Z');
        special = special || SPECIAL_CHARACTERS.find(c) != std::string_view::npos;
    }
    bool const broken = (isOn(firstOfType(policies, PasswordPolicy::UpperAndLowerCase)) && !(lower && upper)) ||
                        (isOn(firstOfType(policies, PasswordPolicy::Digit)) && !digit) ||
                        (isOn(firstOfType(policies, PasswordPolicy::SpecialCharacter)) && !special);
    return broken ? UserServerError::PasswordRuleBroken : UserServerError::Ok;
}

UserServerError checkPasswordRules(std::vector<UserPasswordPolicy> const& policies, std::string_view password) {
    auto const* rules = firstOfType(policies, PasswordPolicy::RulesApply);
    if (!rules || rules->value == 0) return UserServerError::Ok;
    if (auto const* minimum = firstOfType(policies, PasswordPolicy::MinimumLength);
        minimum && characterCount(password) < minimum->value) {
        return UserServerError::PasswordRuleBroken;
    }
    if (auto const* classes = firstOfType(policies, PasswordPolicy::CharacterClasses); classes && classes->value != 0) {
        return PasswordValidator::checkSecurePassword(policies, password);
    }
    return UserServerError::Ok;
}

UserServerError recordFailedLogin(UserDefinition& user, std::vector<UserAccountPolicy> const& accountPolicies) {
    if (isBuiltInAccount(user.ID)) return UserServerError::WrongNameOrPassword;
    // The count stops at its top instead of wrapping to a negative number,
    // which would never reach a limit again.
    if (user.FailedLoginCount < std::numeric_limits<std::int16_t>::max()) ++user.FailedLoginCount;
    auto const* limit = firstOfType(accountPolicies, AccountPolicy::FailedLoginsBeforeLock);
    if (!limit || limit->value <= 0 || user.FailedLoginCount < limit->value) {
        return UserServerError::WrongNameOrPassword;
    }
    user.IsDisabled = true;
    return UserServerError::AccountDisabledNow;
}

bool rightPassword(UserDefinition const& user, std::string_view password) {
    return !user.Password.empty() && sameDigest(user.Password, password);
}

UserServerError checkUserLoginPassword(UserDefinition& user, std::string_view password, Policies const& policies,
                                       TimePoint now) {
    if (!rightPassword(user, password)) return recordFailedLogin(user, policies.account);
    if (!user.LastPasswordChange) user.LastPasswordChange = now;
    auto const* maximumAge = firstOfType(policies.password, PasswordPolicy::MaximumAgeDays);
    if (user.PasswordAgeing && maximumAge && firstOfType(policies.password, PasswordPolicy::AgeingAvailable)) {
        auto const days = std::chrono::days(maximumAge->value);
        if (now >= *user.LastPasswordChange + days) {
            // The built-in accounts are answered the same, but stay enabled:
            // a changed password lets them in again.
            if (!isBuiltInAccount(user.ID)) user.IsDisabled = true;
            return UserServerError::PasswordExpired;
        }
    }
    user.FailedLoginCount = 0;
    return UserServerError::Ok;
}

}  // namespace OstrelIot::UserManagement
