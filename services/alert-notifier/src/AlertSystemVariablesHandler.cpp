/*
 * Computes the text, time, number and count that describe the current alerts and writes them to
 * the project's tags of fixed names. The getters turn the newest alert into values, and
 * checkVariable alone decides whether a value is written. Tag ids and last written values sit in
 * the shared CurrentValueStore. Each check reads the alerts as they are at the call, so it has to
 * follow the change it should show.
 */
#include "AlertSystemVariablesHandler.hpp"

#include "ostrel/broker/ITagService.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace OstrelIot::AlertNotifier {

AlertSystemVariablesHandler::AlertSystemVariablesHandler(std::shared_ptr<CurrentValueStore> currentValues,
                                                         std::shared_ptr<CurrentAlertsStore> currentAlerts,
                                                         std::shared_ptr<IBroker> broker)
    : currentValues(std::move(currentValues)), currentAlerts(std::move(currentAlerts)), broker(std::move(broker)) {}

// The text in the current language comes first, then the one under id 0, then an empty string.
// With texts for 0 and 1 and current language 2, the text under 0 is shown.
TagValue AlertSystemVariablesHandler::getText(Alert const* newest) const {
    if (newest == nullptr) return TagValue(std::string{});
    if (currentAlerts->findDefinition(newest->definitionNumber) == nullptr) return TagValue(std::string{});
    // The alert's own texts, as the grid shows them: its placeholders hold
    // the values it was raised with.
    auto const& texts = newest->texts;
    if (auto const text = texts.find(currentValues->getCurrentLanguageId()); text != texts.end()) {
        return TagValue(text->second);
    }
    if (auto const text = texts.find(0); text != texts.end()) return TagValue(text->second);
    return TagValue(std::string{});
}

TagValue AlertSystemVariablesHandler::getNumber(Alert const* newest) const {
    if (newest == nullptr) return TagValue(0.0);
    auto const* definition = currentAlerts->findDefinition(newest->definitionNumber);
    if (definition == nullptr) return TagValue(0.0);
    return TagValue(static_cast<double>(definition->number));
}

// Needs no definition, unlike the text and the number: an alert whose definition is not found
// still gives its creation time.
TagValue AlertSystemVariablesHandler::getTime(Alert const* newest) {
    if (newest == nullptr) return TagValue(0.0);
    return TagValue(static_cast<double>(newest->creationTime.time_since_epoch().count()));
}

void AlertSystemVariablesHandler::checkVariable(TagValue const& value, std::string const& name) {
    auto const tagId = currentValues->systemVariableTagIds.find(name);
    if (tagId == currentValues->systemVariableTagIds.end()) return;
    // A variable not written yet counts as empty text or 0, chosen by whether its name contains
    // "Text". A first count of 0 is thus not written; a later 3 is, and is then remembered.
    auto const last = currentValues->systemVariableValues.find(name);
    TagValue const previous = last != currentValues->systemVariableValues.end() ? last->second
                              : name.find("Text") != std::string::npos          ? TagValue(std::string{})
                                                                                : TagValue(0.0);
    if (previous == value) return;
    broker->getTagService()->writeTag(tagId->second, value, 0, std::nullopt);
    // Remembered only after the write call returns: if that throws, the old value stays and the
    // next check tries again.
    currentValues->systemVariableValues.insert_or_assign(name, value);
}

void AlertSystemVariablesHandler::checkSystemVariable(AlertType type) {
    // No project tag of any of these names: nothing to compute.
    if (currentValues->systemVariableTagIds.empty()) return;
    auto const newest = currentAlerts->newestAlert();
    checkVariable(getText(newest.get()), "__Alert_LastText");
    checkVariable(getTime(newest.get()), "__Alert_LastTime");
    checkVariable(getNumber(newest.get()), "__Alert_LastNr");
    checkVariable(TagValue(static_cast<double>(currentAlerts->alertCount())), "__Alert_Count");
    auto const letter = AlertTypLetters.find(type);
    if (letter == AlertTypLetters.end()) {
        spdlog::warn("alert-notifier: Alert type {} has no system variables", static_cast<int>(type));
        return;
    }
    auto const newestOfType = currentAlerts->newestAlert(type);
    // The letter goes into the middle of these names but at the end of the count's: A gives
    // "__Alert_LastAText" and "__Alert_CountA".
    checkVariable(getText(newestOfType.get()), fmt::format("__Alert_Last{}Text", letter->second));
    checkVariable(getTime(newestOfType.get()), fmt::format("__Alert_Last{}Time", letter->second));
    checkVariable(getNumber(newestOfType.get()), fmt::format("__Alert_Last{}Nr", letter->second));
    checkVariable(TagValue(static_cast<double>(currentAlerts->alertCount(type))),
                  fmt::format("__Alert_Count{}", letter->second));
}

void AlertSystemVariablesHandler::checkAllSystemVariables() {
    if (currentValues->systemVariableTagIds.empty()) return;
    // Each round also checks the overall variables; after the first they equal the values just
    // remembered, so the repeats write nothing.
    for (auto const& [type, letter] : AlertTypLetters) checkSystemVariable(type);
}

// Only the texts depend on the language, so times, numbers and counts are left out.
void AlertSystemVariablesHandler::checkAllTextSystemVariables() {
    if (currentValues->systemVariableTagIds.empty()) return;
    checkVariable(getText(currentAlerts->newestAlert().get()), "__Alert_LastText");
    for (auto const& [type, letter] : AlertTypLetters) {
        checkVariable(getText(currentAlerts->newestAlert(type).get()), fmt::format("__Alert_Last{}Text", letter));
    }
}

}  // namespace OstrelIot::AlertNotifier
