#include "ostrel/core/TagDefinitionConverter.hpp"

#include "ostrel/core/ConverterHelper.hpp"
#include "ostrel/core/TagValueConverter.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

namespace OstrelIot {

namespace {

// Drivers are stored under their service name but written without the
// service prefix, so that files stay independent of how services are named.
constexpr std::string_view DRIVER_PREFIX = "driver-";
constexpr std::string_view MERKER = "Merker";

// An enumeration member must be a text; the text itself follows the
// first-row rule of the enumeration's table.
template <typename Enum>
Enum readEnumText(nlohmann::json const& value) {
    value.get_ref<std::string const&>();
    return value.get<Enum>();
}

// The file holds the count as the unsigned number its form names, so a
// designer file's negative count (-1) is written as its 32-bit pattern
// (4294967295). Both read back as the count the definition held: a file
// the store wrote is never one its next start refuses.
std::int32_t decimalCount(nlohmann::json const& values) {
    constexpr char const* KEY = "decimalCount";
    if (ConverterHelper::getInteger<std::int64_t>(values, KEY) > std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(ConverterHelper::getInteger<std::uint32_t>(values, KEY));
    }
    return ConverterHelper::getInteger<std::int32_t>(values, KEY);
}

}  // namespace

nlohmann::json TagDefinitionConverter::toJson(TagDefinition const& definition) {
    nlohmann::json json = nlohmann::json::object();
    json["id"] = definition.id;
    json["designerTagId"] = definition.designerTagId;
    json["additionalDriverValue"] = definition.additionalDriverValue;
    json["name"] = definition.name;
    json["arraySize"] = definition.arraySize;
    json["defaultValue"] = TagValueConverter::toJson(definition.defaultValue);
    json["type"] = definition.type;
    json["ioType"] = definition.ioType;
    json["driverParameters"] = definition.driverParameters.toMap();
    json["local"] = definition.local;
    json["publishInterval"] = definition.publishInterval;
    json["publishType"] = definition.publishType;
    std::string_view driver = definition.driver;
    if (driver.starts_with(DRIVER_PREFIX)) {
        driver.remove_prefix(DRIVER_PREFIX.size());
    }
    json["driver"] = driver;
    if (definition.numericValue) {
        json["numericValue"] = fromNumericValues(*definition.numericValue);
    }
    if (definition.stringValue) {
        json["stringValue"] = {{"minLength", definition.stringValue->minLength},
                               {"maxLength", definition.stringValue->maxLength}};
    }
    return json;
}

TagDefinition TagDefinitionConverter::fromJson(nlohmann::json const& json) {
    TagDefinition definition;
    if (json.contains("id")) {
        definition.id = json.at("id").get<std::string>();
    }
    definition.name = json.at("name").get<std::string>();
    if (json.contains("designerTagId")) {
        definition.designerTagId = ConverterHelper::getInteger<std::int32_t>(json, "designerTagId");
    }
    definition.arraySize = ConverterHelper::getInteger<std::uint32_t>(json, "arraySize");
    definition.type = readEnumText<TagType>(json.at("type"));
    definition.ioType = readEnumText<IOType>(json.at("ioType"));
    definition.defaultValue = TagValueConverter::fromJson(json.at("defaultValue"));
    if (json.contains("additionalDriverValue")) {
        definition.additionalDriverValue = json.at("additionalDriverValue").get<std::string>();
    }
    if (json.contains("local")) {
        definition.local = json.at("local").get<bool>();
    }
    auto const& driver = json.at("driver").get_ref<std::string const&>();
    definition.driver = driver == MERKER ? driver : std::string(DRIVER_PREFIX) + driver;
    if (json.contains("driverParameters")) {
        definition.driverParameters = json.at("driverParameters").get<std::map<std::string, std::string>>();
    }
    if (json.contains("numericValue")) {
        definition.numericValue = toNumericValues(json.at("numericValue"));
    }
    if (json.contains("stringValue")) {
        auto const& limits = json.at("stringValue");
        definition.stringValue =
            TagDefinitionStringValues{ConverterHelper::getInteger<std::uint32_t>(limits, "minLength"),
                                      ConverterHelper::getInteger<std::uint32_t>(limits, "maxLength")};
    }
    if (json.contains("publishType")) {
        // Any value but one of the known texts means "not published", so a
        // file of a newer version still loads.
        auto const& publishType = json.at("publishType");
        definition.publishType = publishType.is_string() ? publishType.get<PublishType>() : PublishType::None;
    }
    if (json.contains("publishInterval")) {
        definition.publishInterval = ConverterHelper::getInteger<std::uint64_t>(json, "publishInterval");
    }
    return definition;
}

nlohmann::json TagDefinitionConverter::fromNumericValues(TagDefinitionNumericValues const& values) {
    return {{"minInternal", values.minInternal},
            {"maxInternal", values.maxInternal},
            {"minExternal", values.minExternal},
            {"maxExternal", values.maxExternal},
            {"decimalCount", static_cast<std::uint32_t>(values.decimalCount)}};
}

TagDefinitionNumericValues TagDefinitionConverter::toNumericValues(nlohmann::json const& json) {
    TagDefinitionNumericValues values;
    values.minInternal = json.at("minInternal").get<double>();
    values.maxInternal = json.at("maxInternal").get<double>();
    values.minExternal = json.at("minExternal").get<double>();
    values.maxExternal = json.at("maxExternal").get<double>();
    values.decimalCount = decimalCount(json);
    return values;
}

}  // namespace OstrelIot
