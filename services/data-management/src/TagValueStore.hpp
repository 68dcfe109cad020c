#pragma once

#include "ostrel/core/TagElements.hpp"

#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TagValue.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace OstrelIot::DataManagement {

// The current value of every tag element that a record table uses as a
// column, and which column of which table each element fills. Saving a
// record takes its values from here; loading one looks up here which tag
// element a column goes back to. Lives on the service thread only.
class TagValueStore {
public:
    // Rebinds the columns; the values already held stay, so an element that
    // comes back into use has its last value until a new one arrives.
    void setDefinitions(std::vector<DataManagementDefinition> const& definitions);
    // Keeps the elements some table uses and drops the rest.
    void doUpdateValue(std::string const& tagId, std::vector<TagFieldValue> const& elements);
    // One element of a tag that some table uses.
    void doUpdateElement(std::string const& tagId, TagFieldValue const& element);
    // Whether some table uses an element of the tag.
    bool usesTag(std::string const& tagId) const { return usedTags.find(tagId) != usedTags.end(); }
    // The ids of the tags some table uses, or one table uses, each once: what
    // a save reads of the tag cache.
    // The elements the record tables use, as ranges to read: a column bound
    // to one element of a long array reads that element, not the array.
    std::vector<TagElements> usedElements() const;
    // The elements one record table uses, as ranges to read.
    std::vector<TagElements> elementsOf(std::string const& definitionId) const;
    // Column name to current value; columns whose element has not reported
    // yet are absent.
    std::map<std::string, TagValue> getCurrentValuesWithDbColumnNames(std::string const& definitionId) const;
    // The same from a snapshot of tag values (an operator session's, with
    // its session-local tags) instead of the values held.
    std::map<std::string, TagValue> getValuesWithDbColumnNames(std::string const& definitionId,
                                                               std::vector<Tag> const& tags) const;
    std::optional<std::string> getTagIdForColumn(std::string const& definitionId, std::string const& column) const;

private:
    template <class Find>
    std::map<std::string, TagValue> columnValues(std::string const& definitionId, Find const& find) const;

    std::map<std::string, std::map<std::string, std::string>> tagsByColumn;
    // By table: (column, element) pairs in column order, then element order.
    // A save builds its values in that order, each at the end of the map.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> elementsByColumn;
    std::set<std::string, std::less<>> usedTagIds;
    // The tag ids of those elements: the tags of a batch that no table uses
    // are passed over without building their element ids.
    std::unordered_set<std::string> usedTags;
    std::map<std::string, TagValue> currentValues;
    // Reused for every element of every batch: no allocation per element.
    std::string elementId;
};

}  // namespace OstrelIot::DataManagement
