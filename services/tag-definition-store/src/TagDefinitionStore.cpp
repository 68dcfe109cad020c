#include "TagDefinitionStore.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <unistd.h>

#include <stdexcept>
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
void TagDefinitionStore::writeCurrentTagDefinitionsToFile() const {
    nlohmann::json content;
    for (auto const& [id, definition] : definitions) content.push_back(TagDefinitionConverter::toJson(definition));
    fileHandling->writeJson(content, runtimeFile);
}

}  // namespace OstrelIot::TagDefinitionStore
