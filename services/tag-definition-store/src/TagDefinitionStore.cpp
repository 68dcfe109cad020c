#include "TagDefinitionStore.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <unistd.h>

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

std::vector<TagDefinition> TagDefinitionStore::getTagDefinitions() const {
    std::vector<TagDefinition> list;
    list.reserve(definitions.size());
    for (auto const& [id, definition] : definitions) list.push_back(definition);
    return list;
}

std::optional<TagDefinition> TagDefinitionStore::getTagDefinitionById(std::string const& id) const {
    auto const found = definitions.find(id);
    if (found == definitions.end()) return std::nullopt;
    return found->second;
}

void TagDefinitionStore::setTagDefinitions(std::vector<TagDefinition> list) {
    std::map<std::string, TagDefinition> replacement;
    for (auto const& definition : list) replacement.try_emplace(definition.id, definition);
    definitions = std::move(replacement);
    if (definitionsUpdated) definitionsUpdated->tagDefinitionsUpdated(list);
    writeCurrentTagDefinitionsToFile();
}

void TagDefinitionStore::updateTagDefinition(TagDefinition definition) {
    auto const found = definitions.find(definition.id);
    if (found == definitions.end()) return;
    found->second = definition;
    publishAll();
    publishDetail(TagDefinitionUpdateType::Updated, definition);
    writeCurrentTagDefinitionsToFile();
}

TagDefinition TagDefinitionStore::createTagDefinition(TagDefinition definition) {
    definition.id = generateTagDefId();
    definitions.insert_or_assign(definition.id, definition);
    publishAll();
    publishDetail(TagDefinitionUpdateType::Created, definition);
    writeCurrentTagDefinitionsToFile();
    return definition;
}

std::vector<TagDefinition> TagDefinitionStore::createTagDefinitions(std::vector<TagDefinition> list) {
    for (auto& definition : list) {
        definition.id = generateTagDefId();
        definitions.insert_or_assign(definition.id, definition);
        publishDetail(TagDefinitionUpdateType::Created, definition);
    }
    publishAll();
    writeCurrentTagDefinitionsToFile();
    return list;
}

void TagDefinitionStore::removeTagDefinition(std::string const& id) {
    auto const found = definitions.find(id);
    if (found == definitions.end()) return;
    TagDefinition const removed = std::move(found->second);
    definitions.erase(found);
    publishAll();
    publishDetail(TagDefinitionUpdateType::Removed, removed);
    writeCurrentTagDefinitionsToFile();
}

std::string TagDefinitionStore::generateTagDefId() {
    boost::uuids::uuid id;
    if (::getentropy(id.data, sizeof id.data) != 0) throw std::runtime_error("getentropy");
    id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
    id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return boost::uuids::to_string(id);
}

void TagDefinitionStore::publishAll() const {
    if (definitionsUpdated) definitionsUpdated->tagDefinitionsUpdated(getTagDefinitions());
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
            if (definitions.empty()) {
                write("null\n");
                return;
            }
            write("[\n");
            std::string record;
            std::string indented;
            bool first = true;
            for (auto const& [id, definition] : definitions) {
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
