#include "TagDefinitionStore.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/TagTextBounds.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace OstrelIot::TagDefinitionStore {

TagDefinitionStore::TagDefinitionStore(std::shared_ptr<IBroker> const& broker, ConfigurationMap configuration,
                                       std::unique_ptr<IFileHandling> fileHandling,
                                       std::unique_ptr<IProjectHelper> projectHelper)
    : configuration(std::move(configuration)),
      maxElements(ConfigurationHelper::readNumberDefault<std::uint64_t>(this->configuration, MAX_TAG_ELEMENTS_KEY,
                                                                        DefinitionBounds::DEFAULT_MAX_TAG_ELEMENTS)),
      definitionsUpdated(broker ? broker->getTagDefinitionsUpdatedHandler() : nullptr),
      definitionUpdatedDetail(broker ? broker->getTagDefinitionUpdatedDetailHandler() : nullptr),
      fileHandling(std::move(fileHandling)),
      projectHelper(std::move(projectHelper)),
      runtimeFile(this->projectHelper->getCurrentProjectDirectory() / RUNTIME_FILE_NAME) {}

namespace {

bool idBefore(TagDefinition const& a, TagDefinition const& b) { return a.id < b.id; }

}  // namespace

// The list becomes the one the services share; the store finds its
// definitions through pointers in id order, not through a sorted copy.
void TagDefinitionStore::adopt(TagDefinitionList list) {
    published = std::move(list);
    std::vector<TagDefinition const*> index;
    index.reserve(published->size());
    for (auto const& definition : *published) index.push_back(&definition);
    auto const pointedBefore = [](TagDefinition const* a, TagDefinition const* b) { return idBefore(*a, *b); };
    std::stable_sort(index.begin(), index.end(), pointedBefore);
    index.erase(std::unique(index.begin(), index.end(),
                            [](TagDefinition const* a, TagDefinition const* b) { return a->id == b->id; }),
                index.end());
    byId = std::move(index);
    Room held;
    for (auto const* definition : byId) held += Room::of(*definition);
    elements = held.elements;
    defaultBytes = held.defaultBytes;
}

TagDefinitionStore::Room TagDefinitionStore::Room::of(TagDefinition const& definition) {
    return {DefinitionBounds::elementCount(definition), TagTextBounds::defaultBytes(definition)};
}

TagDefinitionStore::Room& TagDefinitionStore::Room::operator+=(Room const& other) {
    elements += other.elements;
    defaultBytes += other.defaultBytes;
    return *this;
}

void TagDefinitionStore::requireRoom(Room added, Room removed) const {
    if (elements - std::min(removed.elements, elements) + added.elements > maxElements) {
        throw std::invalid_argument(
            fmt::format("the tags would hold more than {} elements (\"{}\")", maxElements, MAX_TAG_ELEMENTS_KEY));
    }
    if (defaultBytes - std::min(removed.defaultBytes, defaultBytes) + added.defaultBytes >
        TagTextBounds::MAX_ALL_DEFAULT_BYTES) {
        throw std::invalid_argument(fmt::format("the default texts of all tags would take more than {} bytes",
                                                TagTextBounds::MAX_ALL_DEFAULT_BYTES));
    }
}

std::vector<TagDefinition> TagDefinitionStore::inIdOrder() const {
    std::vector<TagDefinition> list;
    list.reserve(byId.size());
    for (auto const* definition : byId) list.push_back(*definition);
    return list;
}

TagDefinitionStore::Index::const_iterator TagDefinitionStore::lowerBound(std::string const& id) const {
    return std::lower_bound(byId.begin(), byId.end(), id, [](TagDefinition const* definition, std::string const& key) {
        return definition->id < key;
    });
}

TagDefinitionStore::Index::const_iterator TagDefinitionStore::findById(std::string const& id) const {
    auto const found = lowerBound(id);
    return found != byId.end() && (*found)->id == id ? found : byId.end();
}

std::vector<TagDefinition> TagDefinitionStore::getTagDefinitions() const { return inIdOrder(); }

std::optional<TagDefinition> TagDefinitionStore::getTagDefinitionById(std::string const& id) const {
    auto const found = findById(id);
    if (found == byId.end()) return std::nullopt;
    return **found;
}

void TagDefinitionStore::setTagDefinitions(std::vector<TagDefinition> list) {
    std::uint64_t total = 0;
    std::uint64_t defaultTotal = 0;
    auto const leftOut = [this](TagDefinition const& definition, std::string const& reason) {
        if (auto const note = leftOutLines.admit("left out")) {
            spdlog::error("tag-definition-store: Tag {} (id {}) is left out: {}{}", quotedForLog(definition.name),
                          quotedForLog(definition.id), reason, *note);
        }
        return true;
    };
    // Of a repeated id the first definition counts, and the others go here,
    // before anyone sees them: the services, the drivers and the runtime
    // file then all hold the same definition of each id. One line per id.
    std::unordered_map<std::string, bool> seen;
    seen.reserve(list.size());
    std::erase_if(list, [&](TagDefinition const& definition) {
        auto const [entry, first] = seen.try_emplace(definition.id, false);
        if (!first) {
            if (!entry->second) {
                entry->second = true;
                if (auto const note = leftOutLines.admit("repeated id")) {
                    spdlog::warn(
                        "tag-definition-store: Tag id {} is repeated; its first definition counts and the others "
                        "are left out{}",
                        quotedForLog(definition.id), *note);
                }
            }
            return true;
        }
        if (auto const reason = DefinitionBounds::fault(definition); !reason.empty())
            return leftOut(definition, reason);
        auto const count = DefinitionBounds::elementCount(definition);
        if (total + count > maxElements) {
            return leftOut(definition, fmt::format("the tags before it hold {} elements, and all tags together at "
                                                   "most {} (\"{}\")",
                                                   total, maxElements, MAX_TAG_ELEMENTS_KEY));
        }
        auto const bytes = TagTextBounds::defaultBytes(definition);
        if (defaultTotal + bytes > TagTextBounds::MAX_ALL_DEFAULT_BYTES) {
            return leftOut(definition, fmt::format("its default text takes {} bytes in its elements, and the default "
                                                   "texts of all tags together at most {} bytes",
                                                   bytes, TagTextBounds::MAX_ALL_DEFAULT_BYTES));
        }
        total += count;
        defaultTotal += bytes;
        return false;
    });
    adopt(makeTagDefinitionList(std::move(list)));
    publishAll();
    writeCurrentTagDefinitionsToFile();
}

void TagDefinitionStore::updateTagDefinition(TagDefinition definition) {
    auto const found = findById(definition.id);
    if (found == byId.end()) return;
    try {
        DefinitionBounds::require(definition);
        requireRoom(Room::of(definition), Room::of(**found));
    } catch (std::invalid_argument const& error) {
        spdlog::warn("tag-definition-store: Change of tag {} (id {}) refused: {}", quotedForLog(definition.name),
                     quotedForLog(definition.id), error.what());
        return;
    }
    auto changed = inIdOrder();
    changed[static_cast<std::size_t>(found - byId.begin())] = definition;
    adopt(makeTagDefinitionList(std::move(changed)));
    publishAll();
    publishDetail(TagDefinitionUpdateType::Updated, definition);
    writeCurrentTagDefinitionsToFile();
}

TagDefinition TagDefinitionStore::createTagDefinition(TagDefinition definition) {
    DefinitionBounds::require(definition);
    requireRoom(Room::of(definition), {});
    definition.id = generateTagDefId();
    auto changed = inIdOrder();
    insertOrAssign(changed, definition);
    adopt(makeTagDefinitionList(std::move(changed)));
    publishAll();
    publishDetail(TagDefinitionUpdateType::Created, definition);
    writeCurrentTagDefinitionsToFile();
    return definition;
}

std::vector<TagDefinition> TagDefinitionStore::createTagDefinitions(std::vector<TagDefinition> list) {
    Room added;
    for (auto const& definition : list) added += Room::of(DefinitionBounds::require(definition));
    requireRoom(added, {});
    auto changed = inIdOrder();
    for (auto& definition : list) {
        definition.id = generateTagDefId();
        insertOrAssign(changed, definition);
        publishDetail(TagDefinitionUpdateType::Created, definition);
    }
    adopt(makeTagDefinitionList(std::move(changed)));
    publishAll();
    writeCurrentTagDefinitionsToFile();
    return list;
}

void TagDefinitionStore::removeTagDefinition(std::string const& id) {
    auto const found = findById(id);
    if (found == byId.end()) return;
    TagDefinition const removed = **found;
    auto changed = inIdOrder();
    changed.erase(changed.begin() + (found - byId.begin()));
    adopt(makeTagDefinitionList(std::move(changed)));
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
    if (definitionsUpdated) definitionsUpdated->tagDefinitionListUpdated(published);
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
            if (byId.empty()) {
                write("null\n");
                return;
            }
            write("[\n");
            std::string record;
            std::string indented;
            bool first = true;
            for (auto const* definition : byId) {
                record = TagDefinitionConverter::toJson(*definition).dump(4);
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
