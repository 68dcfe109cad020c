/*
 * Turns one JSON object into a UserPasswordPolicy, using the text in ID to find the policy type.
 */
#include "ostrel/core/TessalWebUserPasswordPolicyDefinitionConverter.hpp"

#include "ostrel/core/ConverterHelper.hpp"

namespace OstrelIot {

// The lambda runs once, when the map is initialised, and maps "1" to "9" to the enum value of that
// number. "0", "10" or "03" is no key, so at() throws.
std::map<std::string, UserPasswordPolicyType> const TessalWebUserPasswordPolicyDefinitionConverter::passwordPolicyType =
    [] {
        std::map<std::string, UserPasswordPolicyType> types;
        for (int type = 1; type <= 9; ++type) {
            types.emplace(std::to_string(type), static_cast<UserPasswordPolicyType>(type));
        }
        return types;
    }();

UserPasswordPolicy TessalWebUserPasswordPolicyDefinitionConverter::fromJson(nlohmann::json const& element) {
    UserPasswordPolicy policy;
    policy.type = passwordPolicyType.at(element.at("ID").get<std::string>());
    policy.name = element.at("Name").get<std::string>();
    policy.value = ConverterHelper::getInteger<std::uint16_t>(element.at("Value"));
    return policy;
}

}  // namespace OstrelIot
