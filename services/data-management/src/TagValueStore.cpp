/*
 * Keeps the latest values of the tag elements that the definitions bind to columns, and hands them
 * out by column name. setDefinitions rebuilds the lookup tables that the other methods filter and
 * translate with, so it has to run before an update can be kept. An update stores its value under
 * the element's id; a read walks a definition's sorted column list and fetches a value for each
 * element, either from the kept values or from a list of tags passed in. The kept values survive a
 * change of definitions.
 */
#include "TagValueStore.hpp"

#include "ostrel/core/TagHelper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace OstrelIot::DataManagement {

void TagValueStore::setDefinitions(std::vector<DataManagementDefinition> const& definitions) {
    tagsByColumn.clear();
    elementsByColumn.clear();
    usedTagIds.clear();
    usedTags.clear();
    for (auto const& definition : definitions) {
        // Element to column: an element named twice counts once.
        std::map<std::string, std::string> columns;
        auto& tags = tagsByColumn[definition.id];
        for (auto const& tag : definition.tags) {
            // With A_1 bound first to X and then to Y, this map keeps only A_1 to Y, so values go
            // to Y alone, while tagsByColumn still answers for both X and Y.
            columns[tag.tagId] = tag.dbColumName;
            tags[tag.dbColumName] = tag.tagId;
            usedTagIds.insert(tag.tagId);
            if (auto const tagId = TagHelper::elementTagId(tag.tagId)) usedTags.emplace(*tagId);
        }
        auto& byColumn = elementsByColumn[definition.id];
        for (auto const& [element, column] : columns) byColumn.emplace_back(column, element);
        // Orders by column, then by element as text; columnValues relies on this for its insert
        // position and for which element wins.
        std::sort(byColumn.begin(), byColumn.end());
    }
}

void TagValueStore::doUpdateValue(std::string const& tagId, std::vector<TagFieldValue> const& elements) {
    if (!usesTag(tagId)) return;
    for (auto const& element : elements) doUpdateElement(tagId, element);
}

void TagValueStore::doUpdateElement(std::string const& tagId, TagFieldValue const& element) {
    // The id is built in a member whose storage is used again for the next element, so two updates
    // must not run at the same time. Tag "7" with index 2 gives "7_2".
    elementId.clear();
    fmt::format_to(std::back_inserter(elementId), "{}_{}", tagId, element.index);
    if (usedTagIds.find(std::string_view(elementId)) == usedTagIds.end()) return;
    currentValues.insert_or_assign(elementId, element.value);
}

template <class Find>
std::map<std::string, TagValue> TagValueStore::columnValues(std::string const& definitionId, Find const& find) const {
    std::map<std::string, TagValue> result;
    auto const columns = elementsByColumn.find(definitionId);
    if (columns == elementsByColumn.end()) return result;
    // Of two elements bound to one column the later one (in element order)
    // wins.
    for (auto const& [column, element] : columns->second) {
        // An element without a value leaves its column out instead of adding an empty one. If 7_10
        // and 7_2 share a column, 7_2 comes later in text order and wins, but the value of 7_10
        // stays when 7_2 has none.
        if (auto const* value = find(element)) result.insert_or_assign(result.end(), column, *value);
    }
    return result;
}

std::map<std::string, TagValue> TagValueStore::getCurrentValuesWithDbColumnNames(
    std::string const& definitionId) const {
    return columnValues(definitionId, [this](std::string const& element) -> TagValue const* {
        auto const value = currentValues.find(element);
        return value != currentValues.end() ? &value->second : nullptr;
    });
}

std::map<std::string, TagValue> TagValueStore::getValuesWithDbColumnNames(std::string const& definitionId,
                                                                          std::vector<Tag> const& tags) const {
    // Only the tags passed in count here: a column whose element is not among them is left out,
    // even if currentValues holds a value for it.
    std::map<std::string, TagValue, std::less<>> snapshot;
    for (auto const& tag : tags) {
        if (usedTags.find(tag.id) == usedTags.end()) continue;
        for (auto const& element : tag.values) {
            snapshot.insert_or_assign(fmt::format("{}_{}", tag.id, element.index), element.value);
        }
    }
    return columnValues(definitionId, [&snapshot](std::string const& element) -> TagValue const* {
        auto const value = snapshot.find(element);
        return value != snapshot.end() ? &value->second : nullptr;
    });
}

std::vector<TagElements> TagValueStore::elementsOf(std::string const& definitionId) const {
    // The views borrow the strings held in elementsByColumn, so that list must not change until
    // the ranges are built.
    std::vector<std::string_view> ids;
    auto const columns = elementsByColumn.find(definitionId);
    if (columns == elementsByColumn.end()) return {};
    for (auto const& [column, element] : columns->second) ids.push_back(element);
    return elementRangesOfIds(ids);
}

std::vector<TagElements> TagValueStore::usedElements() const {
    return elementRangesOfIds(std::vector<std::string_view>(usedTagIds.begin(), usedTagIds.end()));
}

// An unknown definition and an unknown column give the same empty answer.
std::optional<std::string> TagValueStore::getTagIdForColumn(std::string const& definitionId,
                                                            std::string const& column) const {
    auto const tags = tagsByColumn.find(definitionId);
    if (tags == tagsByColumn.end()) return std::nullopt;
    auto const tag = tags->second.find(column);
    if (tag == tags->second.end()) return std::nullopt;
    return tag->second;
}

}  // namespace OstrelIot::DataManagement
