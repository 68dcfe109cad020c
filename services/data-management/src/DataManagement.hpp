#pragma once

#include "IDataManagementDAO.hpp"
#include "TagValueStore.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/TagSnapshotGuard.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::DataManagement {

// The working core of the data-management service: the current record-table
// definitions and views, the requests turned into calls of the definition
// store, a loaded record written back into its tags, and the events of the
// subsystem. Runs on the service thread only.
class DataManagement {
public:
    DataManagement(std::shared_ptr<IBroker> broker, std::shared_ptr<IDataManagementDAO> dao,
                   std::shared_ptr<TagValueStore> tagValueStore, std::shared_ptr<ServiceAsioHandler> asioHandler);

    void setDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions);
    void setDataViewDefinitions(std::vector<DataViewDefinition> const& views);
    std::vector<DataManagementDefinition> getDataManagementDefinitions() const;
    std::vector<DataViewDefinition> getDataViewDefinitions() const;
    std::vector<DmItem> getVeryAllDmItems();
    void tagsUpdated(TagUpdateBatch const& updates);
    // A record's name is what the grids show and what a load or a delete
    // names: past this, a save is refused (a client could otherwise fill
    // the record grids' memory with a few names and push the real records
    // out of them).
    static constexpr std::size_t MAX_RECORD_NAME_BYTES = 1024;

    // Whether the record was stored: false for a table not known (yet), a
    // name past MAX_RECORD_NAME_BYTES, or no room for it (the database's
    // size limit, the disk's reserve), which stores nothing.
    bool writeToDatabase(std::string const& dmId, std::string const& name, std::string const& user,
                         std::optional<std::uint32_t> sessionId = std::nullopt);
    // Whether the record was loaded: false for a table or record not known,
    // and for a record with a value one of its tags refuses, which then
    // loads nothing.
    bool readFromDatabase(std::string const& dmId, std::string const& name,
                          std::optional<std::uint32_t> sessionId = std::nullopt);
    // Whether a record was deleted: false for a table or record not known.
    bool deleteFromDatabase(std::string const& dmId, std::string const& name);
    // Whether any row was stored: all rows are, or (a view or table not
    // known, a row without name, a row the table refuses, no room) none.
    bool updateRecords(std::string const& viewId, std::vector<std::map<std::string, TagValue>> const& rows,
                       std::string const& user);
    // Calls done on the loop (without one, on the syncing thread) once the
    // changes made so far are on the disk: false when their sync failed.
    // The loop goes on meanwhile; a save is answered as stored only then.
    void whenSynced(std::function<void(bool synced)> done);

private:
    // The line of a save or an edit refused for want of room.
    void refusedForRoom(std::string const& what, NoRoomForRecords const& full);

    std::shared_ptr<IBroker> const broker;
    std::shared_ptr<IDataManagementDAO> const dao;
    std::shared_ptr<TagValueStore> const tagValueStore;
    std::shared_ptr<ServiceAsioHandler> const asioHandler;
    // A save after the tables changed must not take an older value from a
    // batch that waited behind the snapshot of the current values.
    TagSnapshotGuard snapshot;
    std::map<std::string, DataManagementDefinition> definitions;
    std::map<std::string, DataViewDefinition> views;
    // The tag definitions a load last checked its values against.
    TagDefinitionList tagList;
    TagDefinitionIndex tagIndex;
    // Refused saves and loads, by cause.
    LogRepeatLimiter refusedLines;
};

}  // namespace OstrelIot::DataManagement
