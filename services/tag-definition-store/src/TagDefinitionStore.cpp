#include "TagDefinitionStore.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace OstrelIot::TagDefinitionStore {

TagDefinitionStore::TagDefinitionStore(std::shared_ptr<IBroker> const& broker, ConfigurationMap configuration,
                                       std::unique_ptr<IFileHandling> fileHandling,
                                       std::unique_ptr<IProjectHelper> projectHelper)
    : configuration(std::move(configuration)),
      definitionsUpdated(broker ? broker->getTagDefinitionsUpdatedHandler() : nullptr),
      definitionUpdatedDetail(broker ? broker->getTagDefinitionUpdatedDetailHandler() : nullptr),
      fileHandling(std::move(fileHandling)),
      projectHelper(std::move(projectHelper)),
      runtimeFile(this->projectHelper->getCurrentProjectDirectory() / RUNTIME_FILE_NAME) {}

namespace {

bool idBefore(TagDefinition const& a, TagDefinition const& b) { return a.id < b.id; }

// The list in id order with the first of each repeated id; the list itself
// when it is so already, as a project's own list usually is.
TagDefinitionList inIdOrder(TagDefinitionList const& received) {
    auto const& list = *received;
    bool ordered = true;
    for (std::size_t i = 1; i < list.size() && ordered; ++i) ordered = list[i - 1].id < list[i].id;
    if (ordered) return received;
    std::vector<TagDefinition const*> byId;
    byId.reserve(list.size());
    for (auto const& definition : list) byId.push_back(&definition);
    std::stable_sort(byId.begin(), byId.end(), [](auto const* a, auto const* b) { return a->id < b->id; });
    std::vector<TagDefinition> result;
    result.reserve(byId.size());
    for (auto const* definition : byId) {
        if (result.empty() || result.back().id != definition->id) result.push_back(*definition);
    }
    return makeTagDefinitionList(std::move(result));
}

}  // namespace

std::vector<TagDefinition>::const_iterator TagDefinitionStore::lowerBound(std::string const& id) const {
    return std::lower_bound(definitions->begin(), definitions->end(), id,
                            [](TagDefinition const& definition, std::string const& key) { return definition.id < key; });
}

std::vector<TagDefinition>::const_iterator TagDefinitionStore::findById(std::string const& id) const {
    auto const found = lowerBound(id);
    return found != definitions->end() && found->id == id ? found : definitions->end();
}

std::vector<TagDefinition> TagDefinitionStore::getTagDefinitions() const { return *definitions; }

std::optional<TagDefinition> TagDefinitionStore::getTagDefinitionById(std::string const& id) const {
    auto const found = findById(id);
    if (found == definitions->end()) return std::nullopt;
    return *found;
}

void TagDefinitionStore::setTagDefinitions(std::vector<TagDefinition> list) {
    auto const received = makeTagDefinitionList(std::move(list));
    definitions = inIdOrder(received);
    if (definitionsUpdated) definitionsUpdated->tagDefinitionListUpdated(received);
    writeCurrentTagDefinitionsToFile();
}

void TagDefinitionStore::updateTagDefinition(TagDefinition definition) {
    auto const found = findById(definition.id);
    if (found == definitions->end()) return;
    auto changed = *definitions;
    changed[static_cast<std::size_t>(found - definitions->begin())] = definition;
    definitions = makeTagDefinitionList(std::move(changed));
    publishAll();
    publishDetail(TagDefinitionUpdateType::Updated, definition);
    writeCurrentTagDefinitionsToFile();
}

TagDefinition TagDefinitionStore::createTagDefinition(TagDefinition definition) {
    definition.id = generateTagDefId();
    auto changed = *definitions;
    insertOrAssign(changed, definition);
    definitions = makeTagDefinitionList(std::move(changed));
    publishAll();
    publishDetail(TagDefinitionUpdateType::Created, definition);
    writeCurrentTagDefinitionsToFile();
    return definition;
}

std::vector<TagDefinition> TagDefinitionStore::createTagDefinitions(std::vector<TagDefinition> list) {
    auto changed = *definitions;
    for (auto& definition : list) {
        definition.id = generateTagDefId();
        insertOrAssign(changed, definition);
        publishDetail(TagDefinitionUpdateType::Created, definition);
    }
    definitions = makeTagDefinitionList(std::move(changed));
    publishAll();
    writeCurrentTagDefinitionsToFile();
    return list;
}

void TagDefinitionStore::removeTagDefinition(std::string const& id) {
    auto const found = findById(id);
    if (found == definitions->end()) return;
    TagDefinition const removed = *found;
    auto changed = *definitions;
    changed.erase(changed.begin() + (found - definitions->begin()));
    definitions = makeTagDefinitionList(std::move(changed));
    publishAll();
    publishDetail(TagDefinitionUpdateType::Removed, removed);
    writeCurrentTagDefinitionsToFile();
}

void TagDefinitionStore::insertOrAssign(std::vector<TagDefinition>& list, TagDefinition const& definition) {
    auto const at = std::lower_bound(list.begin(), list.end(), definition, idBefore);
    if (at != list.end() && at->id == definition.id) {
        *at = definition;
    } else {
        list.insert(at, definition);
    }
}

std::string TagDefinitionStore::generateTagDefId() {
    boost::uuids::uuid id;
    if (::getentropy(id.data, sizeof id.data) != 0) throw std::runtime_error("getentropy");
    id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
    id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return boost::uuids::to_string(id);
}

void TagDefinitionStore::publishAll() const {
    if (definitionsUpdated) definitionsUpdated->tagDefinitionListUpdated(definitions);
}

void TagDefinitionStore::publishDetail(TagDefinitionUpdateType type, TagDefinition const& definition) const {
    if (definitionUpdatedDetail) definitionUpdatedDetail->tagDefinitionUpdatedDetail(type, definition);
}

// Null rather than an empty list: the host reads a runtime file without
// definitions as absent and falls back to the project's designer tags.
// The text is what the JSON library writes for the whole list indented by 4,
// made one record at a time: with ten thousand tags the whole tree and its
// text would take tens of megabytes at once.
void TagDefinitionStore::writeCurrentTagDefinitionsToFile() const {
    fileHandling->writeStreamed(
        [this](std::function<void(std::string_view)> const& write) {
            if (definitions->empty()) {
                write("null\n");
                return;
            }
            write("[\n");
            std::string record;
            std::string indented;
            bool first = true;
            for (auto const& definition : *definitions) {
                record = TagDefinitionConverter::toJson(definition).dump(4);
                indented.assign(first ? "    " : ",\n    ");
                first = false;
                for (char const c : record) {
                    indented.push_back(c);
                    // A line break only stands between members: inside a text
                    // the JSON writer escapes it.
                    if (c == '\n') indented.append("    ");
                }
                write(indented);
            }
            write("\n]\n");
        },
        runtimeFile);
}

}  // namespace OstrelIot::TagDefinitionStore
