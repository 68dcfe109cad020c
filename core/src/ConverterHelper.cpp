#include "ostrel/core/ConverterHelper.hpp"

namespace OstrelIot {

std::optional<std::string> ConverterHelper::getOptional(nlohmann::json const& value, std::string const& key) {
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

nlohmann::json const& ConverterHelper::getArray(nlohmann::json const& value) {
    if (!value.is_array()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(),
                                                 &value);
    }
    return value;
}

}  // namespace OstrelIot
