/*
 * Finds the placeholders in alert texts, keeps the current value of the tag elements they name and
 * writes values into the texts. setAlertDefinitions scans the texts and rebuilds the list of
 * elements. takeValues walks that list, so it fills nothing until definitions are set. formatTexts
 * works apart from this state: it gets its values from the caller and rebuilds the placeholder
 * spellings from their keys.
 */
#include "TextTagValueStore.hpp"

#include "CurrentAlertsStore.hpp"

#include "ostrel/core/AlertBounds.hpp"
#include "ostrel/core/ShownValue.hpp"
#include "ostrel/core/TextCut.hpp"

#include <fmt/format.h>

#include <limits>

namespace OstrelIot::AlertNotifier {

namespace {

bool isPlaceholderLetter(char c) { return c == 'T' || c == 'L' || c == 'N'; }

// The characters "." of the placeholder pattern does not match: line feed,
// carriage return and, in UTF-8, U+2028 and U+2029.
std::size_t lineTerminatorAt(std::string_view text, std::size_t at) {
    if (text[at] == '\n' || text[at] == '\r') return 1;
    // The length test comes first, so a text ending inside a three-byte sequence is not read past
    // its end.
    if (at + 2 < text.size() && text[at] == '\xE2' && text[at + 1] == '\x80' &&
        (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
        return 3;
    }
    return 0;
}

// An index can match without fitting: the scan then still knows where the placeholder ends and can
// step over it whole.
struct IndexMatch {
    bool matched = false;
    bool fits = true;
    std::uint64_t index = 0;
    // One past the closing "%".
    std::size_t end = 0;
};

// "[digits]%" at the position.
IndexMatch indexAt(std::string_view text, std::size_t at) {
    IndexMatch result;
    if (text[at] != '[') return result;
    std::size_t k = at + 1;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9') {
        auto const digit = static_cast<std::uint64_t>(text[k] - '0');
        // Tested before the multiplication, which would wrap. After 1844674407370955161 a digit 5
        // still fits 64 bits, a 6 does not. The loop goes on regardless, to find the end of the
        // digits.
        if (result.index > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) result.fits = false;
        result.index = result.index * 10 + digit;
        ++k;
    }
    // "[]%" has no digit and is no index. The length is tested before the two characters are read.
    if (k == at + 1 || k + 1 >= text.size() || text[k] != ']' || text[k + 1] != '%') return result;
    result.matched = true;
    result.end = k + 2;
    return result;
}

}  // namespace

TextTagValueStore::TextTagValueStore(std::shared_ptr<CurrentAlertsStore> currentAlerts)
    : currentAlerts(std::move(currentAlerts)) {}

std::vector<TextTagValueStore::Placeholder> TextTagValueStore::scanPlaceholders(std::string_view text) {
    std::vector<Placeholder> result;
    std::size_t start = 0;
    while (start + 1 < text.size()) {
        if (text[start] != '%' || !isPlaceholderLetter(text[start + 1])) {
            ++start;
            continue;
        }
        // The shortest name after which an index and "%", or "%" alone,
        // follow; the index is tried first, as the pattern's greedy "?" does.
        std::size_t const nameBegin = start + 2;
        // Without a closing "%" on the same line the scan resumes right after this "%", so a later
        // placeholder is still found.
        std::size_t next = start + 1;
        for (std::size_t j = nameBegin; j < text.size(); ++j) {
            // In "%NLevel[2]%" the name ends at the bracket, giving "Level" and 2. In "%TA[x]%"
            // the bracket holds no number, so it stays in the name: "A[x]" and 0.
            if (auto const index = indexAt(text, j); index.matched) {
                if (index.fits) {
                    result.push_back(
                        {std::string(text.substr(nameBegin, j - nameBegin)), static_cast<std::uint32_t>(index.index)});
                }
                next = index.end;
                break;
            }
            if (text[j] == '%') {
                result.push_back({std::string(text.substr(nameBegin, j - nameBegin)), 0});
                next = j + 1;
                break;
            }
            if (lineTerminatorAt(text, j) != 0) break;
        }
        start = next;
    }
    return result;
}

// Languages usually repeat the same placeholders; the set keeps each pair once. The letter is
// dropped, since the value's kind decides it later.
std::set<std::pair<std::string, std::uint32_t>> TextTagValueStore::extractNeededTagNames(
    AlertDefinition const& definition) {
    std::set<std::pair<std::string, std::uint32_t>> names;
    for (auto const& [language, text] : definition.texts) {
        for (auto& placeholder : scanPlaceholders(text)) names.emplace(std::move(placeholder.name), placeholder.index);
    }
    return names;
}

void TextTagValueStore::setAlertDefinitions(std::vector<AlertDefinition> const& definitions) {
    // All four are cleared together: an element is listed only when its key is new to tagValues,
    // so a key left there would be missing from elements.
    neededTagNames.clear();
    tagValues.clear();
    neededNames.clear();
    elements.clear();
    for (auto const& definition : definitions) {
        for (auto const& [name, index] : extractNeededTagNames(definition)) {
            auto key = fmt::format("{}[{}]", name, index);
            neededTagNames[definition.number].insert(key);
            // The key is moved last, after both maps have their copy. Two definitions showing
            // "Level[2]" share one value and one element.
            if (tagValues.try_emplace(key).second) elements.push_back({name, index, std::move(key)});
            neededNames.insert(name);
        }
    }
}

void TextTagValueStore::takeValues(std::vector<Tag> const& tags, std::map<std::string, std::string> const& firstIds,
                                   TagSnapshotGuard& snapshot) {
    std::unordered_map<std::string_view, Tag const*> byId;
    byId.reserve(tags.size());
    // The views point into the caller's tags, which outlive this local map. Of tags with the same
    // id the first counts.
    for (auto const& tag : tags) byId.try_emplace(tag.id, &tag);
    for (auto const& element : elements) {
        auto& value = tagValues[element.key];
        // Emptied before the lookups, so an element that is no longer found does not keep its
        // former value.
        value = TagValue{};
        auto const id = firstIds.find(element.name);
        if (id == firstIds.end()) continue;
        auto const tag = byId.find(id->second);
        if (tag == byId.end() || element.index >= tag->second->values.size()) continue;
        auto const& field = tag->second->values[element.index];
        capture(value, field.value);
        snapshot.note(tag->second->id, element.index, field.timestamp);
    }
}

std::vector<std::string> TextTagValueStore::buildReplaceStrings(std::string const& key, TagValue const& value) {
    char const letter = value.isNumber() ? 'N' : value.isBool() ? 'L' : 'T';
    // A number under "Level[0]" gives "%NLevel[0]%" and "%NLevel%"; a "%TLevel%" in the text would
    // stay as it is.
    std::vector<std::string> patterns{fmt::format("%{}{}%", letter, key)};
    if (key.ends_with("[0]")) patterns.push_back(fmt::format("%{}{}%", letter, key.substr(0, key.size() - 3)));
    return patterns;
}

void TextTagValueStore::capture(TagValue& into, TagValue const& value) {
    if (value.isText()) {
        auto const& text = std::get<std::string>(value.value);
        if (text.size() > MAX_ALERT_VALUE_BYTES) {
            into = TagValue(cutCopyWithMark(text, MAX_ALERT_VALUE_BYTES));
            return;
        }
    }
    into = value;
}

void TextTagValueStore::formatTexts(Alert& alert, DynamicTexts const& values, DecimalCounts const& decimalCounts) {
    for (auto const& [key, value] : values) {
        auto const patterns = buildReplaceStrings(key, value);
        // The last bracket starts the index, as a name may hold brackets itself: "A[x][0]" gives
        // "A[x]".
        auto const decimals =
            value.isNumber() ? decimalCounts.find(key.substr(0, key.rfind('['))) : decimalCounts.end();
        // Values come captured, but a log written before the bound holds
        // them whole.
        auto shown = decimals != decimalCounts.end() ? shownValue(value, decimals->second) : value.toString();
        cutWithMark(shown, MAX_ALERT_VALUE_BYTES);
        for (auto& [language, text] : alert.texts) {
            for (auto const& pattern : patterns) {
                if (auto const at = text.find(pattern); at != std::string::npos)
                    text.replace(at, pattern.size(), shown);
            }
        }
    }
    // Cut only after all replacements: the bound is for the filled text, and an earlier cut could
    // split a placeholder.
    for (auto& [language, text] : alert.texts) cutWithMark(text, MAX_ALERT_TEXT_BYTES);
}

}  // namespace OstrelIot::AlertNotifier
