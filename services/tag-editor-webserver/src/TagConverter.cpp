#include "TagConverter.hpp"

#include "ostrel/core/TagValueConverter.hpp"

#include <chrono>

namespace OstrelIot {

namespace {

// The names of TagEnums.hpp, with the out-of-range states 2 and 3 (and any
// other number without a name) written as "OK".
nlohmann::json stateToJson(TagState state) { return nlohmann::json(state); }

nlohmann::json fieldToJson(TagFieldValue const& field, bool withIndex) {
    nlohmann::json json{{"state", stateToJson(field.state)}, {"value", TagValueConverter::toJson(field.value)}};
    if (withIndex) json["index"] = field.index;
    return json;
}

nlohmann::json fieldsToJson(std::vector<TagFieldValue> const& fields, bool withIndex) {
    nlohmann::json values;  // null for no element
    for (auto const& field : fields) values.push_back(fieldToJson(field, withIndex));
    return values;
}

}  // namespace

nlohmann::json TagConverter::toJson(Tag const& tag) {
    return {{"id", tag.id}, {"name", tag.name}, {"values", fieldsToJson(tag.values, false)}};
}

Tag TagConverter::fromJson(nlohmann::json const& json) {
    Tag tag;
    tag.id = json.at("id").get<std::string>();
    if (auto const name = json.find("name"); name != json.end()) tag.name = name->get<std::string>();
    auto const values = json.find("values");
    if (values == json.end() || !values->is_array()) return tag;
    auto const now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    tag.values.reserve(values->size());
    for (auto const& element : *values) {
        TagFieldValue field;
        field.timestamp = now;
        field.state = TagState::OK;
        if (element.is_object()) {
            if (auto const value = element.find("value"); value != element.end())
                field.value = TagValueConverter::fromJson(*value);
            if (auto const state = element.find("state"); state != element.end()) field.state = state->get<TagState>();
        }
        tag.values.push_back(std::move(field));
    }
    return tag;
}

nlohmann::json TagUpdateConverter::toJson(TagUpdate const& update) {
    return {{"id", update.id}, {"name", update.name}, {"values", fieldsToJson(update.values, true)}};
}

}  // namespace OstrelIot
