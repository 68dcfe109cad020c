#include "ostrel/core/TagValueConverter.hpp"

#include <utf8.h>

#include <stdexcept>
#include <utility>

namespace OstrelIot {

nlohmann::json TagValueConverter::toJson(TagValue const& value) {
    if (!value.hasValue) {
        return nullptr;
    }
    switch (value.value.index()) {
        case 0: {
            auto const& text = std::get<std::string>(value.value);
            // Same acceptance as the JSON writer's strict UTF-8 check, without
            // serialising the text once more.
            if (!utf8::is_valid(text.begin(), text.end())) {
                return nullptr;
            }
            return text;
        }
        case 1: return std::get<double>(value.value);
        default: return std::get<bool>(value.value);
    }
}

TagValue TagValueConverter::fromJson(nlohmann::json const& json) {
    if (json.is_string()) {
        return TagValue(json.get_ref<std::string const&>());
    }
    if (json.is_number()) {
        return TagValue(json.get<double>());
    }
    if (json.is_boolean()) {
        return TagValue(json.get<bool>());
    }
    return {};
}

TagValue TagValueConverter::fromWrittenJson(nlohmann::json const& json) {
    if (json.is_structured()) throw std::invalid_argument("a tag value is a number, a Boolean or a text");
    return fromJson(json);
}

TagValue TagValueConverter::fromWrittenJson(nlohmann::json&& json) {
    if (json.is_string()) return TagValue(std::move(json.get_ref<std::string&>()));
    return fromWrittenJson(std::as_const(json));
}

}  // namespace OstrelIot
