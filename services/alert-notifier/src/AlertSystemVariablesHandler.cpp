#include "AlertSystemVariablesHandler.hpp"

#include "ostrel/broker/ITagService.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace OstrelIot::AlertNotifier {

AlertSystemVariablesHandler::AlertSystemVariablesHandler(std::shared_ptr<CurrentValueStore> currentValues,
                                                         std::shared_ptr<CurrentAlertsStore> currentAlerts,
                                                         std::shared_ptr<IBroker> broker)
    : currentValues(std::move(currentValues)), currentAlerts(std::move(currentAlerts)), broker(std::move(broker)) {}

AlertSystemVariablesHandler::AlertList AlertSystemVariablesHandler::ofType(AlertList const& all, AlertType type) const {
    AlertList result;
    for (auto const& alert : all) {
        if (currentAlerts->filterByAlertType(*alert, type)) result.push_back(alert);
    }
    return result;
}

TagValue AlertSystemVariablesHandler::getText(AlertList const& alerts) const {
    if (alerts.empty()) return TagValue(std::string{});
    auto const& definitions = currentAlerts->getAlertDefinitions();
    auto const definition = definitions.find(alerts.front()->definitionNumber);
    if (definition == definitions.end()) return TagValue(std::string{});
    auto const& texts = definition->second.texts;
    if (auto const text = texts.find(currentValues->getCurrentLanguageId()); text != texts.end()) {
        return TagValue(text->second);
    }
    if (auto const text = texts.find(0); text != texts.end()) return TagValue(text->second);
    return TagValue(std::string{});
}

TagValue AlertSystemVariablesHandler::getNumber(AlertList const& alerts) const {
    if (alerts.empty()) return TagValue(0.0);
    auto const& definitions = currentAlerts->getAlertDefinitions();
    auto const definition = definitions.find(alerts.front()->definitionNumber);
    if (definition == definitions.end()) return TagValue(0.0);
    return TagValue(static_cast<double>(definition->second.number));
}

TagValue AlertSystemVariablesHandler::getTime(AlertList const& alerts) {
    if (alerts.empty()) return TagValue(0.0);
    return TagValue(static_cast<double>(alerts.front()->creationTime.time_since_epoch().count()));
}

TagValue AlertSystemVariablesHandler::getCount(AlertList const& alerts) {
    return TagValue(static_cast<double>(alerts.size()));
}

void AlertSystemVariablesHandler::checkVariable(TagValue const& value, std::string const& name) {
    auto const tagId = currentValues->systemVariableTagIds.find(name);
    if (tagId == currentValues->systemVariableTagIds.end()) return;
    auto const last = currentValues->systemVariableValues.find(name);
    TagValue const previous = last != currentValues->systemVariableValues.end() ? last->second
                              : name.find("Text") != std::string::npos          ? TagValue(std::string{})
                                                                                : TagValue(0.0);
    if (previous == value) return;
    broker->getTagService()->writeTag(tagId->second, value, 0, std::nullopt);
    currentValues->systemVariableValues.insert_or_assign(name, value);
}

void AlertSystemVariablesHandler::checkSystemVariable(AlertType type) {
    // No project tag of any of these names: nothing to compute.
    if (currentValues->systemVariableTagIds.empty()) return;
    auto const all = currentAlerts->getAllCurrentAlerts();
    checkVariable(getText(all), "__Alert_LastText");
    checkVariable(getTime(all), "__Alert_LastTime");
    checkVariable(getNumber(all), "__Alert_LastNr");
    checkVariable(getCount(all), "__Alert_Count");
    auto const letter = AlertTypLetters.find(type);
    if (letter == AlertTypLetters.end()) {
        spdlog::warn("alert-notifier: Alert type {} has no system variables", static_cast<int>(type));
        return;
    }
    auto const list = ofType(all, type);
    checkVariable(getText(list), fmt::format("__Alert_Last{}Text", letter->second));
    checkVariable(getTime(list), fmt::format("__Alert_Last{}Time", letter->second));
    checkVariable(getNumber(list), fmt::format("__Alert_Last{}Nr", letter->second));
    checkVariable(getCount(list), fmt::format("__Alert_Count{}", letter->second));
}

void AlertSystemVariablesHandler::checkAllTextSystemVariables() {
    if (currentValues->systemVariableTagIds.empty()) return;
    auto const all = currentAlerts->getAllCurrentAlerts();
    checkVariable(getText(all), "__Alert_LastText");
    for (auto const& [type, letter] : AlertTypLetters) {
        checkVariable(getText(ofType(all, type)), fmt::format("__Alert_Last{}Text", letter));
    }
}

}  // namespace OstrelIot::AlertNotifier
