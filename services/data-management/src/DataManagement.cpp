#include "DataManagement.hpp"

#include "DmTableCreatorHelper.hpp"

#include "ostrel/broker/TagWriteCheck.hpp"
#include "ostrel/broker/IDataManagementDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/IDataManagementInitializedHandler.hpp"
#include "ostrel/broker/IDataManagementUpdateHandler.hpp"
#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/broker/ITagDefinitionService.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/core/DmHeaderColumns.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/RecordGridBytes.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/TagTypeConversion.hpp"
#include "ostrel/core/WriteOrderBounds.hpp"
#include "ostrel/core/WriteTagRequest.hpp"
#include "ostrel/sqlite/WalCheckpointer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace OstrelIot::DataManagement {

namespace {

RequestOutcome refused(std::string why) { return RequestOutcome{std::move(why)}; }

// A table or a record as the screen names them: the table by the id the
// screen sent (its name is not known then), a record in the table's name.
std::string noTable(std::string const& dmId) { return fmt::format("there is no record table {}", quotedForLog(dmId)); }
std::string noRecord(std::string const& name, DataManagementDefinition const& table) {
    return fmt::format("there is no record {} in {}", quotedForLog(name), quotedForLog(table.name));
}
// An edit whose rows name no record of the table changes nothing.
std::string noneOfTheRecords(std::string const& tableName) {
    return fmt::format("records not changed: none of them is in {}", quotedForLog(tableName));
}

// The Default header columns an edit in a view never sets: the record
// helper stamps them, and "Name" only selects the record.
std::set<std::string> const& protectedHeaderColumns() {
    static std::set<std::string> const columns{"Id", "Name", "CreatedOn", "CreatedBy", "ChangedOn", "ChangedBy"};
    return columns;
}

// A tag column named as a header column of the kind, or as another tag
// column in another letter case, is one column to SQLite: the table could
// never be created. Two elements bound to the very same column are not a
// clash.
template <class Fold>
std::optional<std::string> clashingColumn(DataManagementDefinition const& definition, Fold const& folded) {
    std::set<std::string> header;
    for (auto const name : dmHeaderColumnNames(definition.headerType)) header.insert(folded(std::string(name)));
    std::map<std::string, std::string> columns;
    for (auto const& tag : definition.tags) {
        auto const key = folded(tag.dbColumName);
        if (header.contains(key)) return tag.dbColumName;
        auto const [column, added] = columns.try_emplace(key, tag.dbColumName);
        if (!added && column->second != tag.dbColumName) return tag.dbColumName;
    }
    return std::nullopt;
}

// A tag taken by two columns of a table: the definition store keeps one row
// per table and tag, and a second one would fail the store of every table's
// definition, so that none of the tables could be used.
std::optional<std::string> repeatedTag(DataManagementDefinition const& definition) {
    std::set<std::string> tags;
    for (auto const& tag : definition.tags) {
        if (!tags.insert(tag.tagId).second) return tag.tagId;
    }
    return std::nullopt;
}

// A definition without id has no key to be found by: stored, it would get a
// new row at every start and then fail on its tag rows' key. A NoHeader
// table has no Checksum column: a checksum would fail every save of it. A
// table name taken by an earlier definition's table or by the definition
// store's own tables (the same to SQLite in any ASCII letter case) would
// write one table's records into another.
std::vector<DataManagementDefinition> accepted(std::vector<DataManagementDefinition> const& definitions) {
    auto const folded = [](std::string name) -> std::string {
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
    };
    std::set<std::string> takenTables{folded(IDataManagementDAO::DEFINITIONS_TABLE),
                                      folded(IDataManagementDAO::DEFINITION_TAGS_TABLE)};
    std::vector<DataManagementDefinition> accepted;
    accepted.reserve(definitions.size());
    for (auto const& definition : definitions) {
        if (definition.id.empty()) {
            spdlog::error("data-management: Refused record table '{}': its definition has no id", definition.name);
            continue;
        }
        if (definition.headerType == DataHeaderType::NoHeader && definition.checksum) {
            spdlog::error("data-management: Refused record table '{}': a NoHeader table has no Checksum column",
                          definition.name);
            continue;
        }
        if (auto const clash = clashingColumn(definition, folded)) {
            spdlog::error("data-management: Refused record table '{}': its column '{}' clashes with another column",
                          definition.name, *clash);
            continue;
        }
        if (auto const tag = repeatedTag(definition)) {
            spdlog::error("data-management: Refused record table '{}': more than one of its columns takes tag {}",
                          definition.name, quotedForLog(*tag));
            continue;
        }
        auto const table = DataManagementHelper::GetTableName(definition, 0);
        if (!takenTables.insert(folded(table)).second) {
            spdlog::error("data-management: Refused record table '{}': its table name '{}' is taken", definition.name,
                          table);
            continue;
        }
        accepted.push_back(definition);
    }
    return accepted;
}

}  // namespace

DataManagement::DataManagement(std::shared_ptr<IBroker> broker, std::shared_ptr<IDataManagementDAO> dao,
                               std::shared_ptr<TagValueStore> tagValueStore,
                               std::shared_ptr<ServiceAsioHandler> asioHandler)
    : broker(std::move(broker)),
      dao(std::move(dao)),
      tagValueStore(std::move(tagValueStore)),
      asioHandler(std::move(asioHandler)),
      snapshot(this->asioHandler) {}

void DataManagement::setDataManagementDefinitions(std::vector<DataManagementDefinition> const& handedIn) {
    // The tables first: what they follow after the change (a refused change
    // keeps the stored definition) is what every record operation, the tag
    // bindings and the grids go by from now on.
    auto const list = dao->setDataManagementDefinitions(accepted(handedIn));
    std::map<std::string, DataManagementDefinition> byId;
    for (auto const& definition : list) byId.try_emplace(definition.id, definition);
    definitions = std::move(byId);

    tagValueStore->setDefinitions(list);
    for (auto const& tag : broker->getTagCacheService()->readElements(std::nullopt, tagValueStore->usedElements())) {
        if (!tagValueStore->usesTag(tag.id)) continue;
        tagValueStore->doUpdateValue(tag.id, tag.values);
        snapshot.note(tag);
    }
    snapshot.seal();
    broker->getDataManagementDefinitionUpdatedHandler()->dataManagementDefinitionsUpdated(list);
    // Only what the grids can hold: a list of every record, as large as the
    // database, held the loop and the operator server's and took gigabytes,
    // only for the grids to let go of all but their bound's worth.
    broker->getDataManagementInitializedHandler()->dataManagementInitialized(
        dao->newestDmItems(list, RECORD_GRID_BYTES), list);
}

void DataManagement::setDataViewDefinitions(std::vector<DataViewDefinition> const& list) {
    std::map<std::string, DataViewDefinition> byId;
    for (auto const& view : list) byId.try_emplace(view.id, view);
    views = std::move(byId);
    broker->getDataManagementInitializedHandler()->dataViewsInitialized(list);
}

std::vector<DataManagementDefinition> DataManagement::getDataManagementDefinitions() const {
    std::vector<DataManagementDefinition> result;
    result.reserve(definitions.size());
    for (auto const& [id, definition] : definitions) result.push_back(definition);
    return result;
}

std::vector<DataViewDefinition> DataManagement::getDataViewDefinitions() const {
    std::vector<DataViewDefinition> result;
    result.reserve(views.size());
    for (auto const& [id, view] : views) result.push_back(view);
    return result;
}

std::vector<DmItem> DataManagement::getVeryAllDmItems() {
    return dao->newestDmItems(getDataManagementDefinitions(), RECORD_GRID_BYTES);
}

void DataManagement::tagsUpdated(TagUpdateBatch const& updates) {
    if (!updates) return;
    // A session-local tag has a value per operator session and none that
    // every save could take: a save asks the tag cache for its session's.
    for (auto const& update : *updates) {
        if (update.sessionId) continue;
        if (!snapshot.active()) {
            tagValueStore->doUpdateValue(update.id, update.values);
            continue;
        }
        if (!tagValueStore->usesTag(update.id)) continue;
        for (auto const& element : update.values) {
            if (!snapshot.stale(update, element)) tagValueStore->doUpdateElement(update.id, element);
        }
    }
}

std::optional<std::map<std::string, TagValue>> DataManagement::valuesToSave(std::string const& dmId,
                                                                            std::optional<std::uint32_t> sessionId) {
    if (!definitions.contains(dmId)) return std::nullopt;
    if (sessionId) {
        return tagValueStore->getValuesWithDbColumnNames(
            dmId, broker->getTagCacheService()->readElements(sessionId, tagValueStore->elementsOf(dmId)));
    }
    return tagValueStore->getCurrentValuesWithDbColumnNames(dmId);
}

RequestOutcome DataManagement::writeToDatabase(std::string const& dmId, std::string const& name,
                                               std::string const& user, std::optional<std::uint32_t> sessionId,
                                               std::optional<std::map<std::string, TagValue>> values) {
    auto const definition = definitions.find(dmId);
    if (definition == definitions.end()) return refused(noTable(dmId));
    if (name.size() > MAX_RECORD_NAME_BYTES) {
        if (auto const note = refusedLines.admit("long name")) {
            spdlog::warn("data-management: Refused to save a record whose name has {} bytes, at most {}{}", name.size(),
                         MAX_RECORD_NAME_BYTES, *note);
        }
        return refused(fmt::format("record not saved: its name has {} bytes, a record's name at most {}", name.size(),
                                   MAX_RECORD_NAME_BYTES));
    }
    if (!values) values = valuesToSave(dmId, sessionId);
    DmItem item;
    try {
        item = dao->writeToDatabase(definition->second, name, user, std::move(values));
    } catch (NoRoomForRecords const& full) {
        refusedForRoom(fmt::format("save record {} of '{}'", quotedForLog(name), definition->second.name), full);
        return refused(fmt::format("record {} not saved: {}", quotedForLog(name), full.what()));
    }
    broker->getDataManagementUpdateHandler()->onDataManagementUpdated(item);
    return {};
}

void DataManagement::refusedForRoom(std::string const& what, NoRoomForRecords const& full) {
    // Every client that saves meets it until records are deleted: one line
    // per cause in a while.
    if (auto const note = refusedLines.admit("no room")) {
        spdlog::warn("data-management: Refused to {}: {}{}", what, full.what(), *note);
    }
}

RequestOutcome DataManagement::readFromDatabase(std::string const& dmId, std::string const& name,
                                                std::optional<std::uint32_t> sessionId) {
    auto const definition = definitions.find(dmId);
    if (definition == definitions.end()) return refused(noTable(dmId));
    auto const item = dao->getDmItem(definition->second, name);
    if (!item) return refused(noRecord(name, definition->second));
    WriteTagRequest request;
    request.sessionId = sessionId;
    std::vector<WriteTagRequest> writes;
    for (auto const& [column, value] : item->values) {
        auto const element = tagValueStore->getTagIdForColumn(dmId, column);
        if (!element) continue;
        std::tie(request.id, request.index) = TagHelper::uniqueTagIdToTagId(*element);
        request.value = value;
        writes.push_back(request);
    }
    // A tag's owner drops a value it refuses with a line in its log only:
    // every value is checked against its tag first, so a record either loads
    // whole or not at all. Before the tags are known the writes go as asked.
    auto const tags = broker->getTagDefinitionService()->getTagDefinitionList();
    if (tags && !tags->empty()) {
        // The store hands out the same list until the tags change: the index
        // is made once per change, not once per load.
        if (tags != tagList) {
            tagIndex = TagDefinitionIndex(tags);
            tagList = tags;
        }
        for (auto const& write : writes) {
            auto const* tag = tagIndex.lookup(write.id);
            auto const reason = refusedClientWrite(*broker->getTagService(), tag, write);
            if (!reason) continue;
            // A screen can ask again and again: the line is limited per tag.
            if (auto const note = refusedLines.admit(write.id)) {
                spdlog::warn("data-management: Record {} not loaded: tag {} {}{}", quotedForLog(name), write.id,
                             *reason, *note);
            }
            // The user knows the tag by its name; the log keeps the id.
            return refused(
                fmt::format("record {} not loaded: {}", quotedForLog(name), tagRefusal(tag, write, *reason)));
        }
    }
    // The tag service writes a session-local tag into the session named. The
    // record goes as one order, which the queues of writes take whole or
    // refuse whole: a record is not answered as loaded when they refuse it.
    if (auto const reason = WriteOrderBounds::fault(writes); !reason.empty()) {
        if (auto const note = refusedLines.admit("order too large")) {
            spdlog::warn("data-management: Record {} not loaded: {}{}", quotedForLog(name), reason, *note);
        }
        return refused(fmt::format("record {} not loaded: {}", quotedForLog(name), reason));
    }
    if (!broker->getTagService()->writeTags(writes)) {
        if (auto const note = refusedLines.admit("queue full")) {
            spdlog::warn(
                "data-management: Record {} not loaded: no room for it now (the queue of writes, or the texts the "
                "tags may hold){}",
                quotedForLog(name), *note);
        }
        return refused(fmt::format("record {} not loaded: no room for its values now; try again", quotedForLog(name)));
    }
    return {};
}

RequestOutcome DataManagement::deleteFromDatabase(std::string const& dmId, std::string const& name) {
    auto const definition = definitions.find(dmId);
    if (definition == definitions.end()) return refused(noTable(dmId));
    auto const id = dao->deleteFromDatabase(definition->second, name);
    if (!id) return refused(noRecord(name, definition->second));
    DmItem item;
    item.dmId = dmId;
    item.id = *id;
    item.changeType = 2;
    item.values.emplace("Id", TagValue(*id));
    broker->getDataManagementUpdateHandler()->onDataManagementUpdated(item);
    return {};
}

void DataManagement::whenSynced(std::function<void(bool synced)> done) {
    dao->whenSynced(onLoopWhenSynced(asioHandler, std::move(done)));
}

void DataManagement::updateRecords(std::string const& viewId, std::vector<std::map<std::string, TagValue>> const& rows,
                                   std::string const& user, Finished finished, std::function<void()> unrun) {
    auto const view = views.find(viewId);
    auto const definition = view == views.end() ? definitions.end() : definitions.find(view->second.dataManagementId);
    if (definition == definitions.end()) {
        finished(refused(fmt::format("there is no record view {}", quotedForLog(viewId))));
        return;
    }
    try {
        EditedRows edits;
        edits.reserve(rows.size());
        for (auto const& values : rows) {
            auto const name = values.find("Name");
            if (name == values.end()) {
                finished(refused("records not changed: a row names no record"));
                return;
            }
            std::map<std::string, TagValue> edited;
            for (auto const& [column, value] : values) {
                if (!protectedHeaderColumns().contains(column)) edited.emplace(column, value);
            }
            edits.emplace_back(name->second.get<std::string>(), std::move(edited));
        }
        auto edit = dao->beginUpdateRecords(definition->second, std::move(edits), user);
        openEdit.emplace(
            OpenEdit{std::move(edit), definition->second.name, std::move(finished), std::move(unrun), {}, 0});
    } catch (NoRoomForRecords const& full) {
        refusedForRoom(fmt::format("edit records of '{}'", definition->second.name), full);
        finished(refused(fmt::format("records not changed: {}", full.what())));
        return;
    } catch (std::exception const& error) {
        finished(refused(fmt::format("records not changed: {}", cutForLog(error.what()))));
        throw;
    }
    editTurn();
}

void DataManagement::editTurn() {
    std::optional<std::vector<DmItem>> items;
    try {
        items = openEdit->edit->applyFor(EDIT_TURN);
    } catch (NoRoomForRecords const& full) {
        refusedForRoom(fmt::format("edit records of '{}'", openEdit->table), full);
        endEdit(refused(fmt::format("records not changed: {}", full.what())));
        return;
    } catch (std::exception const& error) {
        endEdit(refused(fmt::format("records not changed: {}", cutForLog(error.what()))));
        throw;
    }
    if (!items) {
        asioHandler->callInContext([this] { editTurn(); });
        return;
    }
    openEdit->committed = std::move(items);
    publishTurn();
}

void DataManagement::publishTurn() {
    // The grids take each record as a change of its own: thousands of them
    // take a turn of their own as well, and the changes that wait for the
    // edit wait until its records are published, so that none is published
    // before an older state of the same record.
    auto const begin = std::chrono::steady_clock::now();
    auto& records = *openEdit->committed;
    auto const handler = broker->getDataManagementUpdateHandler();
    do {
        if (openEdit->published == records.size()) {
            endEdit(records.empty() ? refused(noneOfTheRecords(openEdit->table)) : RequestOutcome{});
            return;
        }
        handler->onDataManagementUpdated(records[openEdit->published++]);
    } while (std::chrono::steady_clock::now() - begin < EDIT_TURN);
    asioHandler->callInContext([this] { publishTurn(); });
}

void DataManagement::endEdit(RequestOutcome const& outcome) {
    auto const finished = std::move(openEdit->finished);
    openEdit.reset();
    if (!waiting.empty()) asioHandler->callInContext([this] { runWaiting(); });
    finished(outcome);
}

void DataManagement::whenFree(std::function<void()> work, std::function<void()> unrun) {
    if (waiting.empty() && !openEdit) {
        work();
        return;
    }
    waiting.push_back(Waiting{std::move(work), std::move(unrun)});
}

void DataManagement::runWaiting() {
    if (openEdit || waiting.empty()) return;
    auto next = std::move(waiting.front());
    waiting.pop_front();
    // Before the work, which may open an edit (the turn then finds it open
    // and leaves the rest to the edit's end) or fail.
    if (!waiting.empty()) asioHandler->callInContext([this] { runWaiting(); });
    next.work();
}

DataManagement::~DataManagement() {
    // The service stops: what waited is answered as not done, and an open
    // edit is rolled back (its store is still there) before it is answered.
    // Nothing here runs on the loop any more.
    for (auto& left : waiting) {
        if (left.unrun) left.unrun();
    }
    if (openEdit && openEdit->committed) {
        // Committed, its records not all published yet: answered as any
        // change the stop meets, once its sync has ended.
        openEdit->finished(openEdit->committed->empty() ? refused(noneOfTheRecords(openEdit->table))
                                                        : RequestOutcome{});
    } else if (openEdit) {
        auto const unrun = std::move(openEdit->unrun);
        openEdit.reset();
        if (unrun) unrun();
    }
}

}  // namespace OstrelIot::DataManagement
