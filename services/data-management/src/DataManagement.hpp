#pragma once

#include "IDataManagementDAO.hpp"
#include "TagValueStore.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/broker/RequestOutcome.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/LoopDiskTurn.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/TagSnapshotGuard.hpp"

#include <chrono>
#include <deque>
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

    // The values a save of the table takes now (a session's own from the
    // tag cache): nothing for a table not known.
    std::optional<std::map<std::string, TagValue>> valuesToSave(std::string const& dmId,
                                                                std::optional<std::uint32_t> sessionId);
    // Whether the record was stored, or why not: a table not known (yet), a
    // name past MAX_RECORD_NAME_BYTES, or no room for it (the database's
    // size limit, the disk's reserve), which stores nothing. Without values
    // it takes valuesToSave's.
    RequestOutcome writeToDatabase(std::string const& dmId, std::string const& name, std::string const& user,
                                   std::optional<std::uint32_t> sessionId = std::nullopt,
                                   std::optional<std::map<std::string, TagValue>> values = std::nullopt);
    // Whether the record was loaded, or why not: a table or record not
    // known, or a record with a value one of its tags refuses, which then
    // loads nothing.
    RequestOutcome readFromDatabase(std::string const& dmId, std::string const& name,
                                    std::optional<std::uint32_t> sessionId = std::nullopt);
    // Whether a record was deleted, or why not: a table or record not known.
    RequestOutcome deleteFromDatabase(std::string const& dmId, std::string const& name);
    // The longest one turn of an edit holds the loop: an edit of thousands
    // of rows goes on in later turns, in the same transaction, with the
    // loop's other work between them.
    static constexpr std::chrono::milliseconds EDIT_TURN = LOOP_DISK_TURN;
    // Edits the rows as one change. `finished` runs on the loop once it has
    // ended, with whether any row was stored: all rows are (committed, not
    // yet synced), or (a view or table not known, a row without name, a row
    // the table refuses, no room) none, and why. An edit that fits in one
    // turn ends in this one. A failure is raised in the turn it happens in,
    // after `finished` heard it; `unrun` runs instead of `finished` when the
    // service stops before the edit has ended.
    using Finished = std::function<void(RequestOutcome const&)>;
    void updateRecords(std::string const& viewId, std::vector<std::map<std::string, TagValue>> const& rows,
                       std::string const& user, Finished finished, std::function<void()> unrun);
    // Runs the change `work` now, or, while an edit is open or changes wait
    // for one to end, once it and the changes before it have run, one a
    // turn, in the order asked: a change never joins an open edit's
    // transaction nor overtakes another. Reads need not wait: while an edit
    // is open they read the records as committed, without it. When the
    // service stops first, `unrun` runs instead (it must only answer the
    // asker).
    void whenFree(std::function<void()> work, std::function<void()> unrun);
    // Calls done on the loop (without one, on the syncing thread) once the
    // changes made so far are on the disk: false when their sync failed.
    // The loop goes on meanwhile; a save is answered as stored only then.
    void whenSynced(std::function<void(bool synced)> done);

    ~DataManagement();
    DataManagement(DataManagement const&) = delete;
    DataManagement& operator=(DataManagement const&) = delete;

private:
    // One turn of the open edit.
    void editTurn();
    // Publishes the committed edit's records, a turn at a time.
    void publishTurn();
    // Ends the open edit (let go: rolled back unless committed) and lets the
    // work that waited for it go on.
    void endEdit(RequestOutcome const& outcome);
    // The first piece of work that waited, and a turn for the next.
    void runWaiting();

    struct OpenEdit {
        std::unique_ptr<RecordsEdit> edit;
        std::string table;
        Finished finished;
        std::function<void()> unrun;
        // Once committed: the changed records, and how many of them are
        // published.
        std::optional<std::vector<DmItem>> committed;
        std::size_t published = 0;
    };
    struct Waiting {
        std::function<void()> work;
        std::function<void()> unrun;
    };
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
    // Declared after the store, which the open edit's transaction uses.
    std::optional<OpenEdit> openEdit;
    std::deque<Waiting> waiting;
};

}  // namespace OstrelIot::DataManagement
