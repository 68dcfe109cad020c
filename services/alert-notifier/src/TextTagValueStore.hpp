#pragma once

#include "IAlertDAO.hpp"

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/AlertDefinition.hpp"
#include "ostrel/core/TagSnapshotGuard.hpp"
#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TagValue.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace OstrelIot::AlertNotifier {

class CurrentAlertsStore;

// The tag elements that alert texts show (%TMotorName%, %NLevel[2]%,
// %LValveOpen%) with their current values, and the text operations that
// fill them in. Used only on the alert notifier's thread.
class TextTagValueStore {
public:
    explicit TextTagValueStore(std::shared_ptr<CurrentAlertsStore> currentAlerts);

    // Rebuilds both maps from the definitions' texts; every value is without
    // value until takeValues.
    void setAlertDefinitions(std::vector<AlertDefinition> const& definitions);
    // The values of the named elements, from tags read from the tag cache:
    // of each name the tag whose id firstIds gives (the first tag of that
    // name); a key whose tag or element is not among them has no value.
    // Each value taken is noted in the guard, which keeps it from the
    // batches queued before the read; the caller seals it.
    void takeValues(std::vector<Tag> const& tags, std::map<std::string, std::string> const& firstIds,
                    TagSnapshotGuard& snapshot);

    // The (tag name, element index) pairs the texts of a definition name.
    static std::set<std::pair<std::string, std::uint32_t>> extractNeededTagNames(AlertDefinition const& definition);
    // The placeholders that stand for a key with a value of that kind:
    // "%NLevel[2]%", and for element 0 also the short form "%NLevel%".
    static std::vector<std::string> buildReplaceStrings(std::string const& key, TagValue const& value);
    // The "DecimalCount" of the Numeric tag each shown name stands for.
    using DecimalCounts = std::unordered_map<std::string, std::int32_t>;
    // Replaces the first occurrence of each placeholder in every text, a
    // number with its tag's decimals when decimalCounts knows its name (as
    // the screens show it), else as "{:g}"; a text ends at
    // MAX_ALERT_TEXT_BYTES, cut with a mark.
    static void formatTexts(Alert& alert, DynamicTexts const& values, DecimalCounts const& decimalCounts);
    // The value as an alert captures it: a text of at most
    // MAX_ALERT_VALUE_BYTES, cut with a mark. Every alert raised keeps its
    // values, in the log and in every list that shows it.
    static void capture(TagValue& into, TagValue const& value);

    // One placeholder found in a text.
    struct Placeholder {
        std::string name;
        std::uint32_t index = 0;
    };
    // Scans like "%[TLN](.*?)(\[(\d+)\])?%" would, left to right without
    // overlaps, but by hand: a recursive regular expression over a long
    // project text could exhaust the stack. A placeholder whose index does
    // not fit 64 bits is skipped.
    static std::vector<Placeholder> scanPlaceholders(std::string_view text);

    // Definition number to the keys ("Name[index]") its texts name.
    std::map<std::uint64_t, std::set<std::string>> neededTagNames;
    // Key to the current value as captured; without value for a missing tag
    // or element.
    std::unordered_map<std::string, TagValue> tagValues;
    // The tag names of those keys: the other tags of a batch are passed over.
    std::unordered_set<std::string> neededNames;
    // Of those names, the ones whose first global tag is Numeric, with its
    // decimals; set with every new list of tag definitions. An alert read
    // from the log shows its numbers with today's decimals of its tags.
    DecimalCounts decimalCounts;

    std::shared_ptr<CurrentAlertsStore> const& getCurrentAlertsStore() const { return currentAlerts; }

private:
    struct NamedElement {
        std::string name;
        std::uint32_t index = 0;
        std::string key;
    };

    std::shared_ptr<CurrentAlertsStore> currentAlerts;
    // Each key once, with the name and index it was made of.
    std::vector<NamedElement> elements;
};

}  // namespace OstrelIot::AlertNotifier
