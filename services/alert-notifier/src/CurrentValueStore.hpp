#pragma once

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
    // trigger reads, at most three. A short list compared by text, held in
    // the definition's own entry, costs on every evaluation far less than a
    // hash table (no hash of the id, no division by the bucket count, no
    // bucket array and node per id to fetch from memory). More ids (a
    // definition whose parameters changed) spill onto the heap.
    class InputValues {
    public:
        using Entry = std::pair<std::string, TagFieldValue>;
        using List = boost::container::small_vector<Entry, 3>;
        using iterator = List::iterator;
        using const_iterator = List::const_iterator;

        iterator find(std::string_view id) {
            return std::find_if(entries.begin(), entries.end(), [id](Entry const& e) { return e.first == id; });
        }
        const_iterator find(std::string_view id) const {
            return std::find_if(entries.begin(), entries.end(), [id](Entry const& e) { return e.first == id; });
        }
        std::pair<iterator, bool> try_emplace(std::string const& id, TagFieldValue const& value) {
            if (auto const found = find(id); found != entries.end()) return {found, false};
            entries.emplace_back(id, value);
            return {std::prev(entries.end()), true};
        }
        TagFieldValue& operator[](std::string const& id) { return try_emplace(id, TagFieldValue{}).first->second; }
        iterator begin() { return entries.begin(); }
        iterator end() { return entries.end(); }
        const_iterator begin() const { return entries.begin(); }
        const_iterator end() const { return entries.end(); }
        std::size_t size() const { return entries.size(); }
        bool empty() const { return entries.empty(); }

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
