#pragma once

#include "ostrel/broker/RequestOutcome.hpp"
#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/core/DmItem.hpp"
#include "ostrel/core/TagValue.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// Record tables, views and records of the data management.
class IDataManagementService {
public:
    virtual ~IDataManagementService() = default;
    virtual void setDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) = 0;
    virtual void setDataViewDefinitions(std::vector<DataViewDefinition> const& definitions) = 0;
    virtual std::vector<DataManagementDefinition> getDataManagementDefinitions() = 0;
    virtual std::vector<DataViewDefinition> getDataViewDefinitions() = 0;
    // Called once the request is over: whether it did what it asked (the
    // record is in the database, loaded into its tags, deleted), or why not
    // (a table or record not known, a value refused, a failed write), with
    // the table and record as the screen names them. A caller that answers a
    // client waits for it: an answered change must be done.
    using Outcome = RequestOutcome;
    using RecordSaved = std::function<void(Outcome const& outcome)>;
    // Saves the tags' current values as the record; done, when given, runs on
    // the data management's thread (for a change, once it is on the disk),
    // or at once, not done, when the service is not running. A request a
    // stopping service drops unstarted, or whose answer waits for its sync
    // while the service stops, never calls it.
    // With an operator session, its own values of the session-local tags are
    // saved; without one those columns take no value.
    virtual void writeToDatabase(std::string const& tableId, std::string const& recordName, std::string const& userName,
                                 RecordSaved done = {}, std::optional<std::uint32_t> sessionId = std::nullopt) = 0;
    // Loads the record into its tags: with an operator session, the
    // session-local ones into that session's values. A record with a value
    // one of its tags refuses loads nothing.
    virtual void readFromDatabase(std::string const& tableId, std::string const& recordName, RecordSaved done = {},
                                  std::optional<std::uint32_t> sessionId = std::nullopt) = 0;
    virtual void deleteFromDatabase(std::string const& tableId, std::string const& recordName,
                                    RecordSaved done = {}) = 0;
    // Stores the edited rows (column to value, "Name" naming the record) of
    // a view's records together: one row refused stores none. done, as for a
    // save, hears whether anything was stored.
    virtual void updateRecords(std::string const& viewId, std::vector<std::map<std::string, TagValue>> const& rows,
                               std::string const& userName, RecordSaved done = {}) = 0;
    // What the record grids are handed at a start: the newest records of
    // the tables within the grids' bound (RecordGridBytes.hpp), oldest first.
    virtual std::vector<DmItem> getVeryAllDmItems() = 0;
};

}  // namespace OstrelIot
