#include "ostrel/core/TagValueConverter.hpp"

#include <utf8.h>

#include <cstdint>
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

namespace {

// Beyond this a double no longer holds every whole number.
constexpr std::uint64_t EXACT_LIMIT = std::uint64_t{1} << 53;

bool exactInDouble(nlohmann::json const& number) {
    if (number.is_number_unsigned()) return number.get<std::uint64_t>() <= EXACT_LIMIT;
    auto const whole = number.get<std::int64_t>();
    return whole >= -static_cast<std::int64_t>(EXACT_LIMIT) && whole <= static_cast<std::int64_t>(EXACT_LIMIT);
}

}  // namespace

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
    // A whole number past 2^53 has no double of its own: through one,
    // 12345678901234567890 became 12345678901234567168. It goes on as the
    // client's digits, which a String tag keeps and a Numeric tag refuses
    // as any whole number it cannot hold exactly.
    if (json.is_number_integer() && !exactInDouble(json)) return TagValue(json.dump());
    return fromJson(json);
}

TagValue TagValueConverter::fromWrittenJson(nlohmann::json&& json) {
    if (json.is_string()) return TagValue(std::move(json.get_ref<std::string&>()));
    return fromWrittenJson(std::as_const(json));
}

}  // namespace OstrelIot
