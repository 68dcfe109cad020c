#pragma once

#include <cstdint>
#include <string>

namespace OstrelIot {

// Which policy setting; user management gives the numbers their meaning.
enum class UserAccountPolicyType : std::int32_t {};
enum class UserPasswordPolicyType : std::int32_t {};

struct UserAccountPolicy {
    UserAccountPolicyType type{};
    // The setting's name as the engineering tool shows it.
    std::string name;
    std::int16_t value = 0;

    bool operator==(UserAccountPolicy const&) const = default;
};

struct UserPasswordPolicy {
    UserPasswordPolicyType type{};
    std::string name;
    std::uint16_t value = 0;

    bool operator==(UserPasswordPolicy const&) const = default;
};

}  // namespace OstrelIot
