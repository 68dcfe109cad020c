#include "ostrel/core/TessalWebAlertDefinitionConverter.hpp"

#include "ostrel/core/ConverterHelper.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/TagHelper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace OstrelIot {

namespace {

// The standard text-to-unsigned conversion: leading blanks skipped, the
// longest valid prefix taken; nothing when no digit leads or the number
// needs more than 64 bits.
std::optional<unsigned long long> toUnsigned(std::string const& text) {
    char const* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    auto const number = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
        return std::nullopt;
    }
    return number;
}

// A tag element's id as the notifier reads its values by ("2_16_0").
bool isTagElementId(std::string const& text) {
    try {
        TagHelper::uniqueTagIdToTagId(text);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

}  // namespace

std::unordered_map<std::string, ActiveType> const TessalWebAlertDefinitionConverter::activeTypes{
    {"NoAcknowledgement", ActiveType::NoAcknowledgement},
    {"AcknowledgementAndTrigger", ActiveType::AcknowledgementAndTrigger},
    {"Acknowledgement", ActiveType::Acknowledgement},
    {"Comment", ActiveType::Comment},
};

std::unordered_map<std::string, AlertType> const TessalWebAlertDefinitionConverter::alertTypes{
    {"Info", AlertType::Info},       {"Alert", AlertType::Alert},     {"Warning", AlertType::Warning},
    {"Message", AlertType::Message}, {"Logging", AlertType::Logging}, {"MachineTime", AlertType::MachineTime},
    {"State", AlertType::State},     {"Times", AlertType::Times},     {"Availabilty", AlertType::Availabilty},
};

AlertDefinition TessalWebAlertDefinitionConverter::fromJson(nlohmann::json const& element,
                                                            std::vector<LanguageInformation> const& languages) {
    AlertDefinition definition;
    definition.number = ConverterHelper::getInteger<std::uint64_t>(element.at("number"));
    definition.runtimeId = element.at("runtimeId").get<std::string>();
    definition.messageBox = element.at("messageBox").get<bool>();
    auto const& groups = ConverterHelper::getArray(element.at("groups"));
    // The record has four group slots; further groups have nowhere to go.
    auto const groupCount = std::min(groups.size(), definition.groups.size());
    for (std::size_t i = 0; i < groupCount; ++i) {
        definition.groups[i] = groups[i].get<std::string>();
    }
    definition.activeState = activeTypes.at(element.at("activeState").get<std::string>());
    definition.triggerType = ConverterHelper::getInteger<std::int32_t>(element.at("triggerType"));
    definition.messageType = alertTypes.at(element.at("messageType").get<std::string>());
    definition.texts = getTexts(element, languages);
    for (auto const* key : {"triggerParam1", "triggerParam2", "triggerParam3"}) {
        auto const& parameter = element.at(key);
        // A text names the tag element the trigger reads ("2_16_0"); a limit
        // is a JSON number. A text that names no element ("1e3", " 12",
        // "12abc") would be looked for as a tag that never comes: a trigger
        // that never fires, without a word. The definition is refused with
        // its reason instead, whatever the text looks like. An empty text
        // stays what it was (a parameter the trigger type may not read).
        if (parameter.is_string() && !parameter.get_ref<std::string const&>().empty() &&
            !isTagElementId(parameter.get_ref<std::string const&>())) {
            throw std::invalid_argument(fmt::format("\"{}\" {} names no tag element (a limit is a number)", key,
                                                    quotedForLog(parameter.get_ref<std::string const&>())));
        }
        extractTriggerParameter(definition.triggerParameters, parameter);
    }
    definition.messageDisplayTag = ConverterHelper::getOptional(element, "messageDisplayTag");
    definition.acknowledgementTag = ConverterHelper::getOptional(element, "acknowledgementTag");
    definition.acknowledgementStateTag = ConverterHelper::getOptional(element, "acknowledgementStateTag");
    definition.disableMessageTriggering = ConverterHelper::getOptional(element, "disableMessageTriggering");
    return definition;
}

std::map<std::uint32_t, std::string> TessalWebAlertDefinitionConverter::getTexts(
    nlohmann::json const& element, std::vector<LanguageInformation> const& languages) {
    std::map<std::uint32_t, std::string> texts;
    if (!element.contains("messageText")) {
        return texts;
    }
    auto const& messageText = element.at("messageText");
    texts[0] = messageText.at("DefaultValue").at("Value").get<std::string>();
    auto const translations = messageText.find("TextValue");
    if (translations == messageText.end() || !translations->is_array()) {
        return texts;
    }
    for (auto const& translation : *translations) {
        auto const& key = translation.at("Key");
        auto const language = std::find_if(languages.begin(), languages.end(), [&](auto const& candidate) {
            return key.is_string() && key.get_ref<std::string const&>() == candidate.CultureCode;
        });
        if (language == languages.end()) {
            continue;
        }
        auto const number = toUnsigned(language->CountryNumber);
        if (!number) {
            continue;
        }
        texts[static_cast<std::uint32_t>(*number)] = translation.at("Value").get<std::string>();
    }
    return texts;
}

void TessalWebAlertDefinitionConverter::extractTriggerParameter(std::vector<TriggerParameter>& parameters,
                                                                nlohmann::json const& value) {
    if (value.is_string()) {
        parameters.push_back(TriggerParameter{value.get<std::string>(), TagValue(), 0});
    } else if (value.is_number()) {
        parameters.push_back(TriggerParameter{"", TagValue(value.get<double>()), 1});
    } else if (value.is_boolean()) {
        parameters.push_back(TriggerParameter{"", TagValue(value.get<bool>()), 1});
    }
}

}  // namespace OstrelIot
