#include "ostrel/core/ConverterHelper.hpp"

namespace OstrelIot {

std::optional<std::string> ConverterHelper::getOptional(nlohmann::json const& value,
                                                        std::string const& key) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto const member = value.find(key);
    if (member == value.end() || member->is_null()) {
        return std::nullopt;
    }
    return member->get<std::string>();
}

void ConverterHelper::addOptional(nlohmann::json& object, std::string const& key,
                                  std::optional<std::string> const& value) {
    if (value) {
        object[key] = *value;
    }
}

}  // namespace OstrelIot
