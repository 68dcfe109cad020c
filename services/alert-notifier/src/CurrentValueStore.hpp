#pragma once

#include "ostrel/core/AlertDefinition.hpp"
#include "ostrel/core/SystemVariableStore.hpp"
#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace OstrelIot::AlertNotifier {

// The values the alert notifier keeps besides the system variables.
class ServiceValueStore : public SystemVariableStore {};

// The last value of every trigger input per alert definition, the current
// language and the system-variable data. Used only on the alert notifier's
// thread, so it takes no locks.
class CurrentValueStore : public ServiceValueStore {
public:
    // The alert system variables the notifier writes.
    static std::unordered_set<std::string> const NEEDED_SYSTEM_VARIABLES;

    CurrentValueStore();

    std::uint32_t getCurrentLanguageId() const { return currentLanguageId; }
    void setCurrentLanguageId(std::uint32_t languageId) { currentLanguageId = languageId; }

    std::optional<TagFieldValue> getCurrentFieldValueByParameterIndex(AlertDefinition const& definition,
                                                                      unsigned int index) const;
    std::optional<TagValue> getCurrentValueByParameterIndex(AlertDefinition const& definition,
                                                            unsigned int index) const;
    // Present only for a stored number.
    template <typename T>
    std::optional<T> getCurrentValueByParameterIndex(AlertDefinition const& definition, unsigned int index) const;

    // The timestamp of the newest input value of the definition, so that an
    // alert carries the time of the value that raised it rather than the time
    // it was evaluated; the present time when no input has a value.
    TimePoint getAlertTime(AlertDefinition const& definition) const;

    // Unique tag id to the last value, of one definition.
    using InputValues = std::unordered_map<std::string, TagFieldValue>;

    // The stored element value of a tag parameter, without copying it: the
    // triggers read through this on every element of every tag batch.
    TagFieldValue const* findFieldValue(AlertDefinition const& definition, unsigned int index) const;
    // The same with the definition's values looked up once (findInputValues),
    // for a trigger that reads several parameters.
    static TagFieldValue const* findFieldValue(InputValues const* inputs, AlertDefinition const& definition,
                                               unsigned int index);
    // The definition's input values; null when none was received.
    InputValues const* findInputValues(std::uint64_t definitionNumber) const;

    // Definition number to unique tag id to the last value. The key is the
    // full 64-bit number: two definitions must never share their inputs.
    std::unordered_map<std::uint64_t, InputValues> triggerInputValues;

private:
    std::uint32_t currentLanguageId = 0;
};

template <>
std::optional<double> CurrentValueStore::getCurrentValueByParameterIndex<double>(AlertDefinition const& definition,
                                                                                 unsigned int index) const;

}  // namespace OstrelIot::AlertNotifier
