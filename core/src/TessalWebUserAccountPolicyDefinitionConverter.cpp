/*
 * Turns one JSON object into a UserAccountPolicy. The ID is text, not a number, and must be a key
 * of accountPolicyType, which holds just "1"; another ID makes at() throw std::out_of_range.
 */
#include "ostrel/core/TessalWebUserAccountPolicyDefinitionConverter.hpp"

#include "ostrel/core/ConverterHelper.hpp"

namespace OstrelIot {

std::map<std::string, UserAccountPolicyType> const TessalWebUserAccountPolicyDefinitionConverter::accountPolicyType{
    {"1", static_cast<UserAccountPolicyType>(1)},
};

UserAccountPolicy TessalWebUserAccountPolicyDefinitionConverter::fromJson(nlohmann::json const& element) {
    UserAccountPolicy policy;
    policy.type = accountPolicyType.at(element.at("ID").get<std::string>());
    policy.name = element.at("Name").get<std::string>();
    policy.value = ConverterHelper::getInteger<std::int16_t>(element.at("Value"));
    return policy;
}

}  // namespace OstrelIot
