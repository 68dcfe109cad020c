/*
 * Turns one tag's JSON object into a TagDefinition. The Type text is looked up first, since both
 * the id and the choice of reader for the type's own values rest on it. Fixed tables translate the
 * texts for type, direction and driver, and a text missing from its table ends the conversion with
 * an exception. After the common fields come the driver parameters, then the Boolean, Numeric or
 * String block, reached through a table of functions.
 */
#include "ostrel/core/TessalWebTagDefinitionConverter.hpp"

#include "ostrel/core/ConverterHelper.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace OstrelIot {

// A type added here also needs an entry in typeFuncs; without one, at() in fromJson throws after
// the common fields have been read.
std::map<std::string, TagType> const TessalWebTagDefinitionConverter::tagTypes{
    {"Boolean", TagType::Boolean},
    {"Numeric", TagType::Numeric},
    {"String", TagType::String},
};

std::map<std::string, IOType> const TessalWebTagDefinitionConverter::ioTypes{
    {"Output", IOType::Output},
    {"Input", IOType::Input},
    {"BiDir", IOType::BiDir},
    {"Merker", IOType::Merker},
};

std::map<TagType, TessalWebTagDefinitionConverter::AttributeReader> const TessalWebTagDefinitionConverter::typeFuncs{
    {TagType::Boolean, &TessalWebTagDefinitionConverter::addBooleanAttributes},
    {TagType::Numeric, &TessalWebTagDefinitionConverter::addNumberAttributes},
    {TagType::String, &TessalWebTagDefinitionConverter::addStringAttributes},
};

// The lookup compares the whole id text, so the same id written in another form is not found.
std::map<std::string, std::string> const TessalWebTagDefinitionConverter::drivers{
    {"00000000-0000-0000-0002-000000000000", "Merker"},
    {"00000000-0000-9006-0022-100000000000", "driver-logi-rts"},
    {"00000000-0000-9005-0022-100000000000", "driver-revolution-pi"},
    {"00000000-0000-0000-0022-000000000210", "driver-opcua"},
    {"00000000-0000-9007-0022-100000000000", "driver-grpc-interface"},
    {"00000000-0000-9011-0022-100000000000", "driver-mqtt"},
    {"00000000-0000-1072-0022-100000000000", "driver-modbus"},
    {"00000000-0000-9012-0022-100000000000", "driver-brimset-studio"},
    {"00000000-0000-9013-0022-100000000000", "driver-brimset-web"},
    {"00000000-0000-9014-0022-100000000000", "driver-cp8050"},
};

TagDefinition TessalWebTagDefinitionConverter::fromJson(nlohmann::json const& element) {
    TagDefinition definition;
    definition.type = tagTypes.at(element.at("Type").get<std::string>());
    // The id joins the enum's number and the FileIndex: a type numbered 1 with FileIndex 12 gives
    // 1_12. Tags of different types can therefore share a FileIndex, and renumbering TagType would
    // change the ids.
    definition.id = fmt::format("{}_{}", static_cast<int>(definition.type),
                                ConverterHelper::getInteger<std::uint32_t>(element.at("FileIndex")));
    definition.designerTagId = ConverterHelper::getInteger<std::int32_t>(element.at("UniqueId"));
    definition.name = element.at("Name").get<std::string>();
    definition.arraySize = ConverterHelper::getInteger<std::uint32_t>(element.at("FieldSize"));
    definition.ioType = ioTypes.at(element.at("IOType").get<std::string>());
    definition.local = !element.at("Global").get<bool>();
    // This is a reference into element, not a copy; get_ref throws if ID is not a string.
    auto const& driverId = element.at("Driver").at("ID").get_ref<std::string const&>();
    auto const driver = drivers.find(driverId);
    // Using find instead of at() lets the message name the tag, which is why the id has to be set
    // before this check.
    if (driver == drivers.end()) {
        throw std::runtime_error(
            fmt::format("Tag definition {} of tessal tag definitions has invalid driver Id", definition.id));
    }
    definition.driver = driver->second;
    addDriverParameters(element, definition);
    typeFuncs.at(definition.type)(element, definition);
    return definition;
}

// Collects up to five name and value pairs into a map. All ten keys must be present as strings,
// even for unused slots. Names Port, Port and three empty ones, with values 1, 2 and three blanks,
// leave a single entry: Port with 1.
void TessalWebTagDefinitionConverter::addDriverParameters(nlohmann::json const& element, TagDefinition& definition) {
    static std::array<std::pair<char const*, char const*>, 5> const keys{{
        {"ParamValueName0", "ParamValue0"},
        {"ParamValueName1", "ParamValue1"},
        {"ParamValueName2", "ParamValue2"},
        {"ParamValueName3", "ParamValue3"},
        {"ParamValueName4", "ParamValue4"},
    }};
    std::map<std::string, std::string> parameters;
    for (auto const& [nameKey, valueKey] : keys) {
        auto name = element.at(nameKey).get<std::string>();
        auto value = element.at(valueKey).get<std::string>();
        // The first pair of a name wins.
        parameters.emplace(std::move(name), std::move(value));
    }
    // Unused slots of the tool have an empty name.
    parameters.erase("");
    definition.driverParameters = std::move(parameters);
}

// Reads a default and nothing else; numericValue and stringValue stay as they were built.
void TessalWebTagDefinitionConverter::addBooleanAttributes(nlohmann::json const& element, TagDefinition& definition) {
    definition.defaultValue = element.at("BooleanValues").at("DefaultValue").get<bool>();
}

void TessalWebTagDefinitionConverter::addNumberAttributes(nlohmann::json const& element, TagDefinition& definition) {
    auto const& values = element.at("NumericValues");
    definition.defaultValue = values.at("DefaultValue").get<double>();
    TagDefinitionNumericValues range;
    range.minInternal = values.at("MinIntern").get<double>();
    range.maxInternal = values.at("MaxIntern").get<double>();
    range.minExternal = values.at("MinExtern").get<double>();
    range.maxExternal = values.at("MaxExtern").get<double>();
    // The decltype keeps the conversion in step with the field's own integer type.
    range.decimalCount = ConverterHelper::getInteger<decltype(range.decimalCount)>(values.at("DecimalCount"));
    definition.numericValue = range;
}

void TessalWebTagDefinitionConverter::addStringAttributes(nlohmann::json const& element, TagDefinition& definition) {
    auto const& values = element.at("StringValues");
    // The tool nests the default text twice.
    definition.defaultValue = values.at("DefaultValue").at("DefaultValue").at("Value").get<std::string>();
    definition.stringValue =
        TagDefinitionStringValues{ConverterHelper::getInteger<std::uint32_t>(values.at("MinLength")),
                                  ConverterHelper::getInteger<std::uint32_t>(values.at("MaxLength"))};
}

}  // namespace OstrelIot
