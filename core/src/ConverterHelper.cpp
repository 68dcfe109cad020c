/*
 * Small helpers for JSON converters: optional text members, an array check and the wording of
 * refused integers.
 */
#include "ostrel/core/ConverterHelper.hpp"

namespace OstrelIot {

// A value that is no object, a missing key and a null member all give an empty result, but a
// member of another type makes get throw a type_error.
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
        // Throws the library's own exception type, so callers handle it like a failed conversion.
        throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(),
                                                 &value);
    }
    return value;
}

std::optional<std::string> ConverterHelper::integerRefusal(nlohmann::json::exception const& error) {
    if (dynamic_cast<nlohmann::json::out_of_range const*>(&error) == nullptr || error.id != INTEGER_REFUSED) {
        return std::nullopt;
    }
    std::string_view const text = error.what();
    // The library's messages start with a bracketed prefix; skipping "] " leaves only the
    // explanation.
    auto const told = text.find("] ");
    return std::string(told == std::string_view::npos ? text : text.substr(told + 2));
}

}  // namespace OstrelIot
