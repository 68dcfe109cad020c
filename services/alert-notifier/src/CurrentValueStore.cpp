/*
 * Holds the last value of each trigger input and answers the triggers by parameter index.
 * layOutInputs comes first when definitions arrive: it gives each record a slot and each input a
 * fixed position, carrying over the values already received. Batches then store through the slot,
 * while readers go from the definition number to its InputValues and from the parameter's tag id
 * to the entry. An input that was laid out but has received nothing reads as absent, the same as
 * an unknown one.
 */
#include "CurrentValueStore.hpp"

#include "ostrel/core/AlertType.hpp"

#include <chrono>

namespace OstrelIot::AlertNotifier {

namespace {

// Gives 36 names: the four without a letter and four for each of the eight letters, so "W" adds
// __Alert_LastWText, __Alert_LastWNr, __Alert_LastWTime and __Alert_CountW.
std::unordered_set<std::string> makeNeededSystemVariables() {
    std::unordered_set<std::string> names{"__Alert_LastText", "__Alert_LastNr", "__Alert_LastTime", "__Alert_Count"};
    // Info has no variables of its own.
    for (char const* letter : {"A", "W", "M", "T", "V", "L", "S", "Z"}) {
        std::string const l(letter);
        names.insert("__Alert_Last" + l + "Text");
        names.insert("__Alert_Last" + l + "Nr");
        names.insert("__Alert_Last" + l + "Time");
        names.insert("__Alert_Count" + l);
    }
    return names;
}

}  // namespace

std::unordered_set<std::string> const CurrentValueStore::NEEDED_SYSTEM_VARIABLES = makeNeededSystemVariables();

CurrentValueStore::CurrentValueStore() { systemVariableNames = NEEDED_SYSTEM_VARIABLES; }

// Searches by tag id alone, since find skips entries that have received nothing and a second entry
// for the same tag would then be appended. Such an entry is filled in place and counts as first; a
// value already received is left as it is.
std::pair<CurrentValueStore::InputValues::iterator, bool> CurrentValueStore::InputValues::try_emplace(
    std::string const& id, TagFieldValue const& value) {
    auto const entry = std::find_if(entries.begin(), entries.end(), [&id](Entry const& e) { return e.tagId == id; });
    if (entry == entries.end()) {
        entries.push_back(Entry{id, value, true});
        return {std::prev(entries.end()), true};
    }
    if (entry->received) return {entry, false};
    entry->value = value;
    entry->received = true;
    return {entry, true};
}

// With entries a=1, b=2 and tagIds b, c the result is b=2 and c without a value; a is dropped.
void CurrentValueStore::InputValues::layOut(std::vector<std::string> const& tagIds) {
    List laidOut;
    laidOut.reserve(tagIds.size());
    for (auto const& id : tagIds) {
        auto const old = find(id);
        // The old entry is moved out, so an id should occur only once in tagIds: a second
        // occurrence could not count on finding its value.
        laidOut.push_back(old == end() ? Entry{id, TagFieldValue{}, false} : std::move(*old));
    }
    entries = std::move(laidOut);
}

void CurrentValueStore::layOutInputs(std::vector<EvaluationRecord> const& records) {
    std::unordered_set<std::uint64_t> numbers;
    inputsBySlot.clear();
    inputsBySlot.reserve(records.size());
    for (auto const& record : records) {
        numbers.insert(record.definition->number);
        // Creates the entry of a new definition. A rehash caused by a later insertion does not
        // move it, so the pointer kept below stays valid.
        auto& inputs = triggerInputValues[record.definition->number];
        inputs.layOut(record.inputTagIds);
        inputsBySlot.push_back(&inputs);
    }
    // Erases only numbers that no record has, so no pointer in inputsBySlot is left dangling.
    std::erase_if(triggerInputValues, [&numbers](auto const& entry) { return !numbers.contains(entry.first); });
}

CurrentValueStore::InputValues const* CurrentValueStore::findInputValues(std::uint64_t definitionNumber) const {
    auto const values = triggerInputValues.find(definitionNumber);
    return values == triggerInputValues.end() ? nullptr : &values->second;
}

// Null for a missing definition, an index past the parameters, a parameter whose kind is not 0, or
// a tag without a received value. The pointer leads into the store: copy the value if it must
// outlast the next store or layout.
TagFieldValue const* CurrentValueStore::findFieldValue(InputValues const* inputs, AlertDefinition const& definition,
                                                       unsigned int index) {
    if (inputs == nullptr || index >= definition.triggerParameters.size()) return nullptr;
    auto const& parameter = definition.triggerParameters[index];
    if (parameter.kind != 0) return nullptr;
    auto const value = inputs->find(parameter.tagId);
    return value == inputs->end() ? nullptr : &value->value;
}

TagFieldValue const* CurrentValueStore::findFieldValue(AlertDefinition const& definition, unsigned int index) const {
    return findFieldValue(findInputValues(definition.number), definition, index);
}

std::optional<TagFieldValue> CurrentValueStore::getCurrentFieldValueByParameterIndex(AlertDefinition const& definition,
                                                                                     unsigned int index) const {
    if (auto const* value = findFieldValue(definition, index)) return *value;
    return std::nullopt;
}

// Drops the timestamp and the state, so a caller that cares whether the state is good must use the
// field value instead.
std::optional<TagValue> CurrentValueStore::getCurrentValueByParameterIndex(AlertDefinition const& definition,
                                                                           unsigned int index) const {
    if (auto const* value = findFieldValue(definition, index)) return value->value;
    return std::nullopt;
}

template <>
std::optional<double> CurrentValueStore::getCurrentValueByParameterIndex<double>(AlertDefinition const& definition,
                                                                                 unsigned int index) const {
    auto const* value = findFieldValue(definition, index);
    // Checked first because std::get throws when another type is held; a text thus reads as no
    // value.
    if (value == nullptr || !value->value.isNumber()) return std::nullopt;
    return std::get<double>(value->value.value);
}

TimePoint CurrentValueStore::getAlertTime(AlertDefinition const& definition) const {
    std::optional<TimePoint> newest;
    for (unsigned int i = 0; i < definition.triggerParameters.size(); ++i) {
        auto const* value = findFieldValue(definition, i);
        // Parameters without a stored value are skipped: with inputs stamped 10:00:02 and 10:00:05
        // and a third that is no tag, the result is 10:00:05.
        if (value != nullptr && (!newest || value->timestamp > *newest)) newest = value->timestamp;
    }
    if (newest) return *newest;
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}  // namespace OstrelIot::AlertNotifier
