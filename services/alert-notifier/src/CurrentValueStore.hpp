#pragma once

#include "CurrentAlertsStore.hpp"

#include "ostrel/core/AlertDefinition.hpp"
#include "ostrel/core/SystemVariableStore.hpp"
#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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

    // Unique tag id to the last value, of one definition: the tags its
    // trigger reads, at most three. A short list held in the definition's own
    // entry, laid out in the order of its record's inputs when the
    // definitions arrive, so that the tag-batch path reaches an input by its
    // number: no hash of the id, no comparison of texts, no bucket array and
    // node per id to fetch from memory.
    class InputValues {
    public:
        struct Entry {
            std::string tagId;
            TagFieldValue value;
            // False for an input of the layout whose tag has sent nothing yet.
            bool received = false;
        };
        using List = boost::container::small_vector<Entry, 3>;
        using iterator = List::iterator;
        using const_iterator = List::const_iterator;

        // The value received for the tag; end() when none was.
        iterator find(std::string_view id) {
            return std::find_if(entries.begin(), entries.end(),
                                [id](Entry const& e) { return e.received && e.tagId == id; });
        }
        const_iterator find(std::string_view id) const {
            return std::find_if(entries.begin(), entries.end(),
                                [id](Entry const& e) { return e.received && e.tagId == id; });
        }
        // Stores the first value of a tag; true when it was the first.
        std::pair<iterator, bool> try_emplace(std::string const& id, TagFieldValue const& value);
        TagFieldValue& operator[](std::string const& id) { return try_emplace(id, TagFieldValue{}).first->value; }
        iterator begin() { return entries.begin(); }
        iterator end() { return entries.end(); }
        const_iterator begin() const { return entries.begin(); }
        const_iterator end() const { return entries.end(); }
        std::size_t size() const { return entries.size(); }
        bool empty() const { return entries.empty(); }

        // Input i becomes the tag tagIds[i]; the values of the tags that
        // stay are kept, so that a repeated value after new definitions is
        // still no change.
        void layOut(std::vector<std::string> const& tagIds);
        // Stores the value of an input of the layout; whether it is a
        // change: the first value, or another value or state (a new
        // timestamp alone is none: a driver that republishes an unchanged
        // value must not raise or end anything).
        bool store(std::size_t index, TagFieldValue const& value) {
            auto& entry = entries[index];
            bool const changed = !entry.received || entry.value.index != value.index ||
                                 entry.value.state != value.state || !(entry.value.value == value.value);
            entry.value = value;
            entry.received = true;
            return changed;
        }
        // The value of an input; null when none was received.
        TagFieldValue const* input(std::size_t index) const {
            auto const& entry = entries[index];
            return entry.received ? &entry.value : nullptr;
        }
        // Whether every input has a value in a good state.
        bool allGood() const {
            return std::all_of(entries.begin(), entries.end(), [](Entry const& e) {
                return e.received && static_cast<std::int32_t>(e.value.state) >= 0;
            });
        }

    private:
        List entries;
    };

    // The stored element value of a tag parameter, without copying it: the
    // triggers read through this on every element of every tag batch.
    TagFieldValue const* findFieldValue(AlertDefinition const& definition, unsigned int index) const;
    // The same with the definition's values looked up once (findInputValues),
    // for a trigger that reads several parameters.
    static TagFieldValue const* findFieldValue(InputValues const* inputs, AlertDefinition const& definition,
                                               unsigned int index);
    // The definition's input values; null when none was received.
    InputValues const* findInputValues(std::uint64_t definitionNumber) const;

    // Lays the input values out after the records of new definitions and
    // drops those of definitions that are gone.
    void layOutInputs(std::vector<EvaluationRecord> const& records);
    // The input values of the record in a slot of the last layout.
    InputValues& inputsOf(std::uint32_t slot) { return *inputsBySlot[slot]; }

    // Definition number to unique tag id to the last value. The key is the
    // full 64-bit number: two definitions must never share their inputs.
    std::unordered_map<std::uint64_t, InputValues> triggerInputValues;

private:
    std::uint32_t currentLanguageId = 0;
    // Into triggerInputValues, whose nodes keep their place.
    std::vector<InputValues*> inputsBySlot;
};

template <>
std::optional<double> CurrentValueStore::getCurrentValueByParameterIndex<double>(AlertDefinition const& definition,
                                                                                 unsigned int index) const;

}  // namespace OstrelIot::AlertNotifier
