/*
 * Keeps data records in one SQLite database, a table per definition, together with the definitions
 * those tables were last built from. Setting definitions compares them with the stored ones,
 * adjusts the tables, stores the result and then indexes the record names, and it has to come
 * before records are saved, since saving expects the tables to exist. Saves and deletions run as
 * one transaction on the main connection, while a larger edit keeps its transaction open over
 * several turns. As long as such an edit is open, lookups and grid reads go to a second connection
 * and see only committed records. Writes are held against two limits, the disk's free reserve and
 * the database's own page bound, and running into either surfaces as NoRoomForRecords.
 */
#include "SQLiteDataManagementDAO.hpp"

#include "DmRecordHelperHelper.hpp"
#include "DmRecordHelpers.hpp"
#include "DmTableChecker.hpp"
#include "DmTableCreatorHelper.hpp"
#include "SqlIdentifier.hpp"

#include "ostrel/core/DiskReserve.hpp"
#include "ostrel/core/KillPoint.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/NoProjectException.hpp"
#include "ostrel/core/RecordGridBytes.hpp"
#include "ostrel/sqlite/Database.hpp"
#include "ostrel/sqlite/DatabaseByteBound.hpp"
#include "ostrel/sqlite/WalCheckpointer.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace OstrelIot::DataManagement {

namespace {

// Runs at each opening, so it must stay harmless on a file that already has the table. The header
// type is kept by its name and the two flags as 0 or 1.
constexpr auto CREATE_CONFIG_TABLE =
    "CREATE TABLE IF NOT EXISTS DataManagementConfig(id TEXT PRIMARY KEY, name TEXT NULL, headerType TEXT NULL, "
    "checksum INTEGER NULL, fdaConform INTEGER NULL)";
// The spelling dbColumName is part of the stored schema and is repeated in the statements below;
// changing it in one place would break them and existing files. The primary key allows a tag once
// per definition.
constexpr auto CREATE_TAGS_TABLE =
    "CREATE TABLE IF NOT EXISTS DataManagementTagsConfig(configId TEXT NOT NULL, tagId TEXT NOT NULL, "
    "dbColumName TEXT NOT NULL, PRIMARY KEY (configId, tagId), FOREIGN KEY(configId) REFERENCES "
    "DataManagementConfig(id) ON DELETE CASCADE)";

// SQLite's own size of the log at which a commit checkpoints it (4 MiB with
// pages of 4 KiB), so that the file grows no more than it did; the copy runs
// on the checkpointer's thread, not on the loop.
constexpr int RECORD_LOG_CHECKPOINT_PAGES = 1000;

// The generator is per thread because one instance must not be used from several threads at once
// without a lock.
std::string newUuid() {
    static thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

// A NoHeader table has no "Name" column: each save of it is a new record,
// and no record of it is found by a name.
bool hasRecordNames(DataManagementDefinition const& definition) {
    return definition.headerType != DataHeaderType::NoHeader;
}

// Leaves out the id and the tags, which sameDefinitions() compares itself. An unset fdaConform
// counts as false because it is stored as 0 and read back as false; without this a definition with
// the flag unset would look changed at each start.
bool sameFlags(DataManagementDefinition const& a, DataManagementDefinition const& b) {
    return a.name == b.name && a.headerType == b.headerType && a.checksum == b.checksum &&
           a.fdaConform.value_or(false) == b.fdaConform.value_or(false);
}

// About what a record's values take in the file, to hold against the disk's
// reserve before anything is written: texts by their bytes, anything else
// as a 64-bit number.
std::uint64_t recordBytes(std::string const& name, std::string const& user,
                          std::map<std::string, TagValue> const& values) {
    // For example, name "B1" and user "ann" give 5; a number in column "Temp" adds 4 + 8 and makes
    // 17; the text "ok" in column "State" adds 5 + 2 and makes 24.
    std::uint64_t bytes = name.size() + user.size();
    for (auto const& [column, value] : values) {
        bytes += column.size() + (value.isText() ? value.get<std::string>().size() : sizeof(std::int64_t));
    }
    return bytes;
}

}  // namespace

// Members are initialized in the order the class declares them, and the later ones build on the
// earlier: the database needs the path provider, the checkpointer needs the path and the open
// database. The provider is reached through this-> because the parameter of the same name has
// already been moved from.
SQLiteDataManagementDAO::SQLiteDataManagementDAO(std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider,
                                                 std::shared_ptr<TagValueStore> tagValueStore,
                                                 std::uint64_t maxDatabaseBytes, Available available)
    : pathProvider(std::move(pathProvider)),
      tagValueStore(std::move(tagValueStore)),
      maxDatabaseBytes(maxDatabaseBytes),
      available(std::move(available)),
      database(openDatabase(*this->pathProvider)),
      databasePath(this->pathProvider->getDatabasePath("data-management")),
      checkpointer(
          std::make_unique<WalCheckpointer>(databasePath, database, "data-management", RECORD_LOG_CHECKPOINT_PAGES)) {
    limitPages(maxDatabaseBytes);
    spdlog::info("data-management: Initialized database connection");
}

// Turns a bound in bytes into SQLite's bound in pages. The bound belongs to the connection and is
// not saved in the file, so it has to be set again after each opening. With pages of 4096 bytes,
// 10,000,000 bytes become 2441 pages; UINT64_MAX is clamped to the largest count allowed here,
// which in effect lifts the limit, and a bound below one page still gives 1.
void SQLiteDataManagementDAO::limitPages(std::uint64_t bytes) {
    auto const pageSize = static_cast<std::uint64_t>(database.execAndGet("PRAGMA page_size").getInt64());
    // SQLite keeps the bound at the file's current size when it is larger.
    auto const pages = std::clamp<std::uint64_t>(bytes / std::max<std::uint64_t>(pageSize, 1), 1, 0xFFFFFFFEu);
    database.execAndGet("PRAGMA max_page_count = " + std::to_string(pages));
}

// Called before a transaction begins, so a refusal leaves nothing to roll back. The size is an
// estimate from recordBytes(), not what SQLite will really write; a change that runs out of room
// all the same ends up in withinRoom().
void SQLiteDataManagementDAO::checkDiskRoom(std::uint64_t bytes) const {
    auto const free = available ? available() : availableDiskBytes(databasePath.parent_path());
    if (!leavesFreeSpaceReserve(free, bytes)) {
        throw NoRoomForRecords(fmt::format("it would leave less than {} MiB free on the disk ({} bytes free)",
                                           FREE_SPACE_RESERVE / (1024 * 1024), free));
    }
}

// SQLite answers with the same SQLITE_FULL whether the disk is full or max_page_count is reached,
// so the free space is measured afterwards to tell the two apart. Other errors pass through
// unchanged, and so does a NoRoomForRecords thrown by the work itself.
template <class Work>
auto SQLiteDataManagementDAO::withinRoom(Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (SQLite::Exception const& error) {
        if (error.getErrorCode() != SQLITE_FULL) throw;
        // The disk's reserve was there before the change: without it now,
        // something else filled the disk.
        auto const free = available ? available() : availableDiskBytes(databasePath.parent_path());
        if (!leavesFreeSpaceReserve(free, 0)) throw NoRoomForRecords("the disk is full");
        throw NoRoomForRecords(
            fmt::format("the record database has reached its limit of {} bytes (maxDatabaseBytes)", maxDatabaseBytes));
    }
}

// Applies to new records only: a share of the limit stays free so that existing records can still
// be saved again and edited when the database counts as full. Were REWRITE_SHARE 10 and the limit
// 1000 bytes, new records could fill 900: with 880 used, a record of 20 still fits and one of 21
// is refused.
void SQLiteDataManagementDAO::checkRoomForNewRecord(std::uint64_t bytes) {
    auto const used = databaseBytes(database).used;
    auto const room = maxDatabaseBytes - maxDatabaseBytes / REWRITE_SHARE;
    if (used + bytes > room) {
        throw NoRoomForRecords(
            fmt::format("the record database holds {} bytes; new records may fill {} of its limit of {} bytes "
                        "(maxDatabaseBytes), the rest is kept for records saved again and edits",
                        used, room, maxDatabaseBytes));
    }
}

// The two settings below belong to the connection's handle and go with it when the database is
// returned. SQLiteCpp's exception derives from std::runtime_error, so failures of SQLite are
// caught here as well and gain the path in their message.
SQLite::Database SQLiteDataManagementDAO::openDatabase(ISQLiteDatabasePathProvider const& pathProvider) {
    auto const path = pathProvider.getDatabasePath("data-management");
    try {
        // Each record operation is a transaction of its own: the write-ahead
        // log of every database of ours spares each save several flushes.
        // Its commit is not synced on the loop: the checkpointer syncs it,
        // and a change is answered once that sync has ended (whenSynced).
        auto database = openSQLiteDatabase(path, DATABASE_BUSY_TIMEOUT, CommitSync::AtCheckpoint);
        // Names are quoted with double quotes. SQLite would take a quoted
        // name that names no column for a text literal, so a statement that
        // reads a column the table lacks would read its name as the value;
        // with these off it fails as "no such column".
        sqlite3_db_config(database.getHandle(), SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
        sqlite3_db_config(database.getHandle(), SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
        database.exec(CREATE_CONFIG_TABLE);
        spdlog::debug(CREATE_TAGS_TABLE);
        database.exec(CREATE_TAGS_TABLE);
        return database;
    } catch (std::runtime_error const& error) {
        throw std::runtime_error(fmt::format("Couldn't create or open database {}. {}", path.string(), error.what()));
    }
}

SQLiteDataManagementDAO::~SQLiteDataManagementDAO() = default;

void SQLiteDataManagementDAO::whenSynced(std::function<void(bool synced)> done) {
    checkpointer->whenSynced(std::move(done));
}

// Matches by id and not by position, because the stored definitions come back sorted by name while
// those handed in may have any order.
bool SQLiteDataManagementDAO::sameDefinitions(std::vector<DataManagementDefinition> const& definitions,
                                              std::vector<DataManagementDefinition> const& stored) {
    if (definitions.size() != stored.size()) return false;
    return std::all_of(definitions.begin(), definitions.end(), [&](DataManagementDefinition const& definition) {
        auto const match = std::find_if(stored.begin(), stored.end(),
                                        [&](DataManagementDefinition const& s) { return s.id == definition.id; });
        return match != stored.end() && sameFlags(definition, *match) &&
               !DataManagementDefinition::TagsChanged(definition, *match);
    });
}

// Returns the definitions as the tables now follow them, which can differ from those handed in, so
// callers should go on with the returned ones. Definitions without an id are dropped first, since
// the id is the key for storing and for the cached tables.
std::vector<DataManagementDefinition> SQLiteDataManagementDAO::setDataManagementDefinitions(
    std::vector<DataManagementDefinition> const& handedIn) {
    std::vector<DataManagementDefinition> definitions;
    std::copy_if(handedIn.begin(), handedIn.end(), std::back_inserter(definitions),
                 [](DataManagementDefinition const& definition) { return !definition.id.empty(); });
    // The project's tables must follow its definitions however many records
    // fill the file: the limit holds only the records.
    limitPages(UINT64_MAX);
    // Puts the limit back on each way out, exceptions included. The destructor catches for itself
    // because an exception leaving it, perhaps during another one's unwinding, would end the
    // process.
    struct Relimit {
        SQLiteDataManagementDAO& dao;
        ~Relimit() {
            try {
                dao.limitPages(dao.maxDatabaseBytes);
            } catch (std::exception const& error) {
                spdlog::error("data-management: Couldn't limit the database's size: {}", error.what());
            }
        }
    } relimit{*this};
    // The cached tables were built for the former definitions; recordTable() makes them anew at
    // their next use.
    tables.clear();
    dropIndexesOfTheFormerName();
    auto const stored = getStoredDataManagementDefinitions();
    if (!sameDefinitions(definitions, stored)) {
        // What the tables follow is stored, not what was asked: a refused or
        // failed change keeps the stored definition, so the next start
        // compares against the table as it is. The tables' changes and the
        // definitions that describe them are one transaction: a kill between
        // them would leave a table that no stored definition describes.
        SQLite::Transaction transaction(database);
        definitions = DmTableChecker::AdjustDataManagementDefinitions(definitions, stored, database);
        killPoint("records:tables-changed");
        storeDataManagementDefinitions(definitions);
        transaction.commit();
    }
    // Comes after the transaction above has ended, because indexRecordNames() begins one of its
    // own per table and SQLite does not nest them. An index that fails therefore does not undo the
    // definitions.
    indexRecordNames(definitions);
    return definitions;
}

// For table Batch this gives Batch"Name. SQLite keeps tables and indexes in one namespace, so the
// former Batch_Name could stand in the way of a table called Batch_Name. The quote inside the name
// means it must go through quotedOwnName() before it enters a statement.
std::string SQLiteDataManagementDAO::recordNameIndex(std::string const& table) { return table + "\"Name"; }

void SQLiteDataManagementDAO::dropIndexesOfTheFormerName() {
    // An index only speeds the look-up: one that cannot go stays, and only
    // a table of its name then cannot be made (and says so).
    try {
        // Takes an index only if it is named after its own table plus _Name and covers the column
        // Name alone: one over Name and a second column gives a list such as 'Name,Other' and is
        // left in place.
        SQLite::Statement former(
            database,
            "SELECT list.name FROM sqlite_master AS list WHERE list.type = 'index' AND list.name = "
            "list.tbl_name || '_Name' AND (SELECT group_concat(info.name) FROM "
            "pragma_index_info(list.name) AS info) = 'Name'");
        // The names are collected before anything is dropped, because SQLite refuses to drop an
        // index while a SELECT on the same connection is still being stepped.
        std::vector<std::string> names;
        while (former.executeStep()) names.push_back(former.getColumn(0).getString());
        for (auto const& name : names) database.exec("DROP INDEX " + quotedOwnName(name));
    } catch (SQLite::Exception const& error) {
        spdlog::error("data-management: Couldn't replace the record name indexes of the former form: {}", error.what());
    }
}

// Every save, load, edit and deletion finds its record by name: without an
// index each of them reads the whole table.
void SQLiteDataManagementDAO::indexRecordNames(std::vector<DataManagementDefinition> const& definitions) {
    // Lists the indexes of one table whose first column is Name. It is prepared once and bound to
    // each table in turn.
    SQLite::Statement indexes(database,
                              "SELECT list.name FROM pragma_index_list(?) AS list, pragma_index_info(list.name) AS "
                              "info WHERE info.name = 'Name' AND info.seqno = 0");
    for (auto const& definition : definitions) {
        if (!hasRecordNames(definition)) continue;
        try {
            auto const table = DataManagementHelper::GetTableName(definition, 0);
            // A definition can lack its table when making it was refused or failed; there is
            // nothing to index then.
            if (!tableExists(table)) continue;
            auto const wanted = recordNameIndex(table);
            bool present = false;
            std::vector<std::string> former;
            indexes.reset();
            indexes.bind(1, table);
            // If table Old was renamed to New, SQLite kept its index as Old"Name. The loop puts
            // that name into former, finds no New"Name, and the transaction below drops the one
            // and creates the other. Indexes with other endings are left alone.
            while (indexes.executeStep()) {
                auto name = indexes.getColumn(0).getString();
                if (name == wanted) {
                    present = true;
                } else if (name.ends_with("\"Name")) {
                    // Ours, under the name of a table it was made for before
                    // that table was renamed.
                    former.push_back(std::move(name));
                }
            }
            // Ends the read before the schema is changed. Dropping and creating then share a
            // transaction, so a failure leaves the table with the index it had, and the catch
            // below lets the remaining tables go on.
            indexes.reset();
            SQLite::Transaction transaction(database);
            for (auto const& name : former) database.exec("DROP INDEX " + quotedOwnName(name));
            if (!present) {
                database.exec(fmt::format("CREATE INDEX {} ON {}(Name)", quotedOwnName(wanted),
                                          DmTableCreatorHelper::QuotedTableName(definition)));
            }
            transaction.commit();
        } catch (std::exception const& error) {
            spdlog::error("data-management: Couldn't index the record names of '{}': {}", definition.name,
                          error.what());
        }
    }
}

// Inserts or updates depending on whether the id is already stored. It opens no transaction itself
// but runs inside the caller's, which is why the error is thrown on after logging: swallowed here,
// the caller would commit changed tables with only part of their definitions.
void SQLiteDataManagementDAO::storeDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) {
    SQLite::Statement count(database, "SELECT Count(*) AS count FROM DataManagementConfig WHERE id = ? ");
    try {
        for (auto const& definition : definitions) {
            count.reset();
            count.bind(1, definition.id);
            if (!count.executeStep()) {
                spdlog::error("data-management: storeDataManagementDefinitions(): could not execute {}",
                              count.getExpandedSQL());
                continue;
            }
            if (count.getColumn(0).getInt64() < 1) {
                insertDataManagementDefinitions({definition});
            } else {
                updateDataManagementDefinitions({definition});
            }
        }
    } catch (SQLite::Exception const& error) {
        spdlog::error("data-management: storeDataManagementDefinitions(): error {} at {}", error.what(),
                      count.getExpandedSQL());
        throw;
    }
}

void SQLiteDataManagementDAO::insertDataManagementDefinitions(
    std::vector<DataManagementDefinition> const& definitions) {
    SQLite::Statement insert(database,
                             "INSERT INTO DataManagementConfig(id, name, headerType, checksum, fdaConform) "
                             "VALUES (?, ?, ?, ?, ?);");
    for (auto const& definition : definitions) {
        insert.reset();
        insert.bind(1, definition.id.empty() ? newUuid() : definition.id);
        insert.bind(2, definition.name);
        insert.bind(3, DataManagementDefinition::dataHeaderTypeName(definition.headerType));
        insert.bind(4, definition.checksum ? 1 : 0);
        insert.bind(5, definition.fdaConform.value_or(false) ? 1 : 0);
        insert.exec();
        // The tags follow their definition's row, as their foreign key refers to it.
        insertDataManagementDefinitionDetails({definition});
    }
}

void SQLiteDataManagementDAO::updateDataManagementDefinitions(
    std::vector<DataManagementDefinition> const& definitions) {
    SQLite::Statement update(database,
                             "UPDATE DataManagementConfig SET name = ?, headerType = ?, checksum = ?, fdaConform = ? "
                             "WHERE id = ?;");
    for (auto const& definition : definitions) {
        update.reset();
        update.bind(1, definition.name);
        update.bind(2, DataManagementDefinition::dataHeaderTypeName(definition.headerType));
        update.bind(3, definition.checksum ? 1 : 0);
        update.bind(4, definition.fdaConform.value_or(false) ? 1 : 0);
        update.bind(5, definition.id);
        update.exec();
        // The tags are replaced as a whole. The old rows have to go first: a tag that is in both
        // lists would otherwise break the primary key of configId and tagId.
        deleteDataManagementDefinitionDetails({definition.id});
        insertDataManagementDefinitionDetails({definition});
    }
}

void SQLiteDataManagementDAO::insertDataManagementDefinitionDetails(
    std::vector<DataManagementDefinition> const& definitions) {
    SQLite::Statement insert(database,
                             "INSERT INTO DataManagementTagsConfig(configId, tagId, dbColumName) "
                             "VALUES (?, ?, ?);");
    for (auto const& definition : definitions) {
        for (auto const& tag : definition.tags) {
            insert.reset();
            insert.bind(1, definition.id);
            insert.bind(2, tag.tagId);
            insert.bind(3, tag.dbColumName);
            insert.exec();
        }
    }
}

void SQLiteDataManagementDAO::deleteDataManagementDefinitionDetails(std::vector<std::string> const& ids) {
    SQLite::Statement remove(database, "DELETE FROM DataManagementTagsConfig WHERE configId = ?;");
    for (auto const& id : ids) {
        remove.reset();
        remove.bind(1, id);
        remove.exec();
    }
}

// Names only the definitions' table. The tag rows go through ON DELETE CASCADE, which SQLite
// carries out only while foreign_keys is on for the connection.
void SQLiteDataManagementDAO::deleteDataManagementDefinitions(std::vector<std::string> const& ids) {
    SQLite::Statement remove(database, "DELETE FROM DataManagementConfig WHERE id = ?;");
    for (auto const& id : ids) {
        remove.reset();
        remove.bind(1, id);
        remove.exec();
    }
}

std::vector<DataManagementDefinition> SQLiteDataManagementDAO::getStoredDataManagementDefinitions() {
    std::vector<DataManagementDefinition> definitions;
    SQLite::Statement select(database,
                             "SELECT id, name, headerType, checksum, fdaConform FROM DataManagementConfig ORDER BY 2");
    while (select.executeStep()) {
        DataManagementDefinition definition;
        definition.id = select.getColumn(0).getString();
        definition.name = select.getColumn(1).getString();
        // A name the map does not know throws std::out_of_range and ends the whole read, so a
        // header type's name must not change once it has been stored.
        definition.headerType = DataManagementDefinition::dataHeaderTypes.at(select.getColumn(2).getString());
        definition.checksum = select.getColumn(3).getInt64() > 0;
        definition.fdaConform = select.getColumn(4).getInt64() > 0;
        definitions.push_back(std::move(definition));
    }
    // Fills in the tags once the select above has been stepped to its end, with one query per
    // definition.
    for (auto& definition : definitions) definition.tags = getDataManagementDefinitionDetails(definition.id);
    return definitions;
}

std::vector<LoggedTag> SQLiteDataManagementDAO::getDataManagementDefinitionDetails(std::string const& id) {
    std::vector<LoggedTag> tags;
    SQLite::Statement select(database,
                             "SELECT tagId, dbColumName FROM DataManagementTagsConfig WHERE configId = ? ORDER BY 1");
    select.bind(1, id);
    while (select.executeStep()) {
        tags.push_back(LoggedTag{select.getColumn(0).getString(), select.getColumn(1).getString()});
    }
    return tags;
}

bool SQLiteDataManagementDAO::tableExists(std::string const& name) {
    SQLite::Statement select(database, "SELECT Count(*) AS count FROM sqlite_master WHERE type='table' AND name=?");
    select.bind(1, name);
    try {
        if (!select.executeStep()) {
            spdlog::error("data-management: tableExists(): could not execute {}", select.getExpandedSQL());
            return false;
        }
        return select.getColumn(0).getInt64() > 0;
    } catch (SQLite::Exception const& error) {
        spdlog::error("data-management: tableExists(): error {} at {}", error.what(), select.getExpandedSQL());
        throw;
    }
}

// Keeps one RecordTable per definition id on the main connection and replaces it as soon as it no
// longer describes the definition given. A reference from here is therefore good only until the
// next call with a changed definition, or until the definitions are set again.
RecordTable& SQLiteDataManagementDAO::recordTable(DataManagementDefinition const& definition) {
    auto& table = tables[definition.id];
    if (!table || !table->describes(definition)) table = std::make_unique<RecordTable>(definition, database);
    return *table;
}

// A connection sees its own uncommitted changes, so during an open edit a read on the main one
// would show rows that may yet be rolled back. If an edit has written 3 of its 10 rows, the second
// connection still shows all 10 as they were. It is opened at first need and then kept, with its
// own cache because prepared statements belong to the connection they were made on.
RecordTable& SQLiteDataManagementDAO::committedTable(DataManagementDefinition const& definition) {
    if (!openEdit) return recordTable(definition);
    if (!reader) reader.emplace(openSQLiteDatabase(databasePath));
    auto& table = readerTables[definition.id];
    if (!table || !table->describes(definition)) table = std::make_unique<RecordTable>(definition, *reader);
    return *table;
}

// The id wins when both are given. A look-up by name in a table without names ends before its
// statement is asked for, since there is no Name column to select on. Callers choose the
// connection by the table they pass.
std::optional<DmItem> SQLiteDataManagementDAO::findDmItem(RecordTable& table, std::optional<std::int32_t> id,
                                                          std::optional<std::string> const& name) {
    if (!id && !hasRecordNames(table.definition())) return std::nullopt;
    auto select = id ? table.selectById() : table.selectByName();
    if (id) {
        select->bind(1, *id);
    } else {
        select->bind(1, name.value_or(std::string{}));
    }
    if (!select->executeStep()) return std::nullopt;
    return table.fetch(*select);
}

// Decides how a save, edit or deletion goes on. For a table without names the answer is empty, so
// writeToDatabase() creates a new record, an edit is refused as a whole and deleteFromDatabase()
// does nothing.
std::optional<std::int32_t> SQLiteDataManagementDAO::findRecordId(RecordTable& table, std::string const& name) {
    if (!hasRecordNames(table.definition())) return std::nullopt;
    auto select = table.selectIdByName();
    select->bind(1, name);
    if (!select->executeStep()) return std::nullopt;
    return recordRowId(select->getColumn(0).getInt64());
}

std::optional<DmItem> SQLiteDataManagementDAO::getDmItem(DataManagementDefinition const& definition,
                                                         std::string const& name) {
    return findDmItem(committedTable(definition), std::nullopt, name);
}

// Unlike the look-up by name, a missing id gives a default DmItem and a warning, so callers cannot
// tell the miss from the return type.
DmItem SQLiteDataManagementDAO::getDmItem(DataManagementDefinition const& definition, std::int32_t id) {
    auto item = findDmItem(committedTable(definition), id, std::nullopt);
    if (!item) {
        spdlog::warn("data-management: getDmItem could not find id {} for dm '{}'", id, definition.name);
        return DmItem{};
    }
    return std::move(*item);
}

std::vector<DmItem> SQLiteDataManagementDAO::getAllDmItems(DataManagementDefinition const& definition) {
    std::vector<DmItem> items;
    auto& table = committedTable(definition);
    // The statement is prepared on the table's own database, so that during an open edit it reads
    // from the second connection like the table itself.
    auto select = DmTableCreatorHelper::PrepareSelect(definition, std::nullopt, std::nullopt, table.database());
    try {
        while (select.executeStep()) items.push_back(table.fetch(select));
    } catch (SQLite::Exception const& error) {
        spdlog::error("data-management: getAllDmItems(): error {} at {}", error.what(), select.getExpandedSQL());
        throw;
    }
    return items;
}

// Shares one byte bound fairly among the tables. Each round reads from the table that has used the
// fewest bytes so far, until the tables are exhausted or closed. A table is closed at its first
// record that does not fit, even if a smaller, older one would, so what is kept of it is its
// newest records without a gap.
std::vector<DmItem> SQLiteDataManagementDAO::newestDmItems(std::vector<DataManagementDefinition> const& definitions,
                                                           std::size_t byteBound) {
    // One read per table, open side by side; each stands on its next
    // newest record until its table's turn comes.
    struct Cursor {
        DataManagementDefinition const* definition;
        RecordTable* table;
        // Held by pointer so that erasing a cursor moves only pointers and leaves the running
        // statements where they are.
        std::unique_ptr<SQLite::Statement> select;
        std::size_t bytes = 0;
    };
    std::vector<Cursor> cursors;
    cursors.reserve(definitions.size());
    for (auto const& definition : definitions) {
        // A table that could not be made (a refused name, a failed change)
        // must not keep the records of every other table from the grids.
        try {
            auto& table = committedTable(definition);
            cursors.push_back(
                Cursor{&definition, &table,
                       std::make_unique<SQLite::Statement>(
                           table.database(), DmTableCreatorHelper::SelectNewestFirstStatement(definition)),
                       0});
        } catch (std::exception const& error) {
            spdlog::error("data-management: Couldn't read the records of '{}': {}", definition.name, error.what());
        }
    }
    std::vector<DmItem> newestFirst;
    std::size_t total = 0;
    // The tables whose older records the bound leaves in the database only.
    std::vector<std::string> cut;
    while (!cursors.empty()) {
        // With a bound of 1000, records of 100 bytes in A and of 400 in B, the turns are A, B, A,
        // A, A, then A again on the tie at 400, for a total of 900. B's next 400 do not fit and B
        // is closed; A takes one more to reach 1000 and is then closed too. Six records of A and
        // one of B are kept.
        auto const next = std::min_element(cursors.begin(), cursors.end(),
                                           [](Cursor const& a, Cursor const& b) { return a.bytes < b.bytes; });
        // Stays false when the table has no further record, when its record does not fit and when
        // reading fails; in each case the cursor is removed, which is what makes the loop end.
        bool more = false;
        try {
            if (next->select->executeStep()) {
                auto item = next->table->fetch(*next->select);
                auto const bytes = recordGridBytes(item);
                // The total never exceeds the bound, so the subtraction cannot wrap around, while
                // adding the two sizes could. A record that fills the bound exactly still fits.
                if (bytes <= byteBound - total) {
                    total += bytes;
                    next->bytes += bytes;
                    newestFirst.push_back(std::move(item));
                    more = true;
                } else {
                    cut.push_back(quotedForLog(next->definition->name));
                }
            }
        } catch (std::exception const& error) {
            spdlog::error("data-management: Couldn't read the records of '{}': {}", next->definition->name,
                          error.what());
        }
        if (!more) cursors.erase(next);
    }
    if (!cut.empty()) {
        // Limits the length of the log line: with ten tables cut, eight are named, followed by
        // "and 2 more tables".
        constexpr std::size_t NAMED = 8;
        auto const named = std::min(cut.size(), NAMED);
        spdlog::info(
            "data-management: The record grids hold the newest {} records ({} bytes, at most {}); the older records "
            "of {}{} stay in the database only",
            newestFirst.size(), total, byteBound,
            fmt::join(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(named), ", "),
            cut.size() > named ? fmt::format(" and {} more tables", cut.size() - named) : std::string());
    }
    // Turns the order round, so that of each table the oldest record kept comes first and the
    // newest last.
    std::reverse(newestFirst.begin(), newestFirst.end());
    return newestFirst;
}

// Opens a transaction that lasts as long as this object unless commit() ends it, so an early
// return or an exception rolls the change back. The statement is kept and used again; SQLiteCpp
// does not run one that has come to its end until it is reset.
SQLiteDataManagementDAO::Change::Change(SQLiteDataManagementDAO& dao) : dao(dao) {
    dao.beginChange.reset();
    dao.beginChange.exec();
}

SQLiteDataManagementDAO::Change::~Change() {
    // A failed statement may have ended the transaction itself.
    if (done || sqlite3_get_autocommit(dao.database.getHandle()) != 0) return;
    try {
        dao.rollbackChange.reset();
        dao.rollbackChange.exec();
    } catch (SQLite::Exception const& error) {
        spdlog::error("data-management: Couldn't roll back a record change: {}", error.what());
    }
}

void SQLiteDataManagementDAO::Change::commit() {
    dao.commitChange.reset();
    dao.commitChange.exec();
    // Set only after the commit has succeeded: if it throws, the destructor still rolls back.
    done = true;
}

// Saves a record under its name: an existing one is updated, otherwise one is created. Without
// given values, the tags' current values are taken.
DmItem SQLiteDataManagementDAO::writeToDatabase(DataManagementDefinition const& definition, std::string const& name,
                                                std::string const& user,
                                                std::optional<std::map<std::string, TagValue>> given) {
    Record const header{{"Name", TagValue(name)}};
    auto values = given ? std::move(*given) : tagValueStore->getCurrentValuesWithDbColumnNames(definition.id);
    auto const bytes = recordBytes(name, user, values);
    checkDiskRoom(bytes);
    auto& table = recordTable(definition);
    return withinRoom([&] {
        Change transaction(*this);
        // Looked up inside the transaction, so that the choice between update and creation holds
        // until the commit. Only a creation is held to the smaller room for new records.
        auto const existing = findRecordId(table, name);
        if (!existing) checkRoomForNewRecord(bytes);
        auto const helper = DmHelperFactory::GetRecordHelperImplementation(definition);
        std::int32_t id = 0;
        if (existing) {
            id = *existing;
            helper->DmUpdateRecord(table, id, user, header, values);
        } else {
            id = helper->DmCreateRecord(table, user, header, std::move(values));
        }
        // Read back by id, since a record without a name column cannot be found otherwise, and
        // before the commit, so that a failing read undoes the save. It uses the main connection's
        // table, which sees the uncommitted row.
        auto item = findDmItem(table, id, std::nullopt).value_or(DmItem{});
        transaction.commit();
        // The change type is 1 for an updated record and 0 for a new one.
        item.changeType = existing ? 1 : 0;
        return item;
    });
}

// The rows are applied in the order given, each as a save of its record
// would be (its stamps, its checksum), and read back for the grids.
class SQLiteDataManagementDAO::Edit final : public RecordsEdit {
public:
    Edit(SQLiteDataManagementDAO& dao, DataManagementDefinition const& definition, EditedRows rows, std::string user)
        : dao(dao),
          definition(definition),
          rows(std::move(rows)),
          user(std::move(user)),
          helper(DmHelperFactory::GetRecordHelperImplementation(definition)) {
        items.reserve(this->rows.size());
    }
    ~Edit() override {
        // Rolled back, unless committed, before the reads go back to the
        // writer.
        transaction.reset();
        if (dao.openEdit == this) dao.openEdit = nullptr;
    }
    Edit(Edit const&) = delete;
    Edit& operator=(Edit const&) = delete;

    // No value means that rows are left and it must be called again. A filled list means that all
    // rows are committed; an empty one that there was nothing to do or that the edit was refused.
    // After a result it must not be called again, as next may stand past the last row. An
    // exception leaves the transaction open until the edit is destroyed, which rolls it back.
    std::optional<std::vector<DmItem>> applyFor(std::chrono::steady_clock::duration turn) override {
        if (rows.empty()) return std::vector<DmItem>{};
        auto const begin = std::chrono::steady_clock::now();
        // The largest duration stands for no time limit. Time is checked only after a row, so each
        // turn applies at least one: three valid rows with a turn of zero take three calls, the
        // last of which commits.
        auto const spent = [&] {
            return turn != std::chrono::steady_clock::duration::max() &&
                   std::chrono::steady_clock::now() - begin >= turn;
        };
        return dao.withinRoom([&]() -> std::optional<std::vector<DmItem>> {
            if (!transaction) {
                transaction.emplace(dao);
                // From here on committedTable() sends reads to the second connection. This happens
                // in the first turn and not when the edit is created.
                dao.openEdit = this;
            }
            // Looked up at every turn: nothing that changes the tables runs
            // while the edit is open, but a reference kept across turns
            // would outlive a table made anew.
            auto& table = dao.recordTable(definition);
            do {
                auto const& [name, values] = rows[next];
                // A row naming no record refuses the whole edit: the
                // transaction is rolled back, and the rows before it change
                // nothing either.
                auto const existing = dao.findRecordId(table, name);
                if (!existing) {
                    transaction.reset();
                    return std::vector<DmItem>{};
                }
                DmRecordHelperHelper::CheckEditedValues(table, values);
                helper->DmUpdateRecord(table, *existing, user, Record{{"Name", TagValue(name)}}, values);
                auto item = dao.findDmItem(table, *existing, std::nullopt).value_or(DmItem{});
                item.changeType = 1;
                items.push_back(std::move(item));
                ++next;
            } while (next < rows.size() && !spent());
            if (next < rows.size()) return std::nullopt;
            // The commit comes before openEdit is cleared, so reads return to the main connection
            // only when its rows are final.
            transaction->commit();
            transaction.reset();
            dao.openEdit = nullptr;
            return std::move(items);
        });
    }

private:
    // A reference, so the DAO must outlive the edit. The definition, rows and user are the edit's
    // own, since it lives on after the call that created it.
    SQLiteDataManagementDAO& dao;
    DataManagementDefinition const definition;
    EditedRows const rows;
    std::string const user;
    std::unique_ptr<IDmRecordHelper> const helper;
    std::optional<Change> transaction;
    // The first row not yet applied; the rows before it are written in the open transaction, with
    // their read-back records in items.
    std::size_t next = 0;
    std::vector<DmItem> items;
};

// Only checks and prepares; nothing is written before the first applyFor(). The disk must have
// room for all rows together, counted as if each were written anew, so a long edit is refused here
// rather than halfway through.
std::unique_ptr<RecordsEdit> SQLiteDataManagementDAO::beginUpdateRecords(DataManagementDefinition const& definition,
                                                                         EditedRows rows, std::string const& user) {
    if (openEdit) throw std::logic_error("data-management: an edit began while another was open");
    std::uint64_t bytes = 0;
    for (auto const& [name, values] : rows) bytes += recordBytes(name, user, values);
    checkDiskRoom(bytes);
    return std::make_unique<Edit>(*this, definition, std::move(rows), user);
}

// Returns the id of the deleted record, or nothing if no record has the name; the transaction is
// then rolled back on return without having changed anything. No room is checked beforehand,
// unlike for saves and edits.
std::optional<std::int32_t> SQLiteDataManagementDAO::deleteFromDatabase(DataManagementDefinition const& definition,
                                                                        std::string const& name) {
    auto& table = recordTable(definition);
    Change transaction(*this);
    auto const existing = findRecordId(table, name);
    if (!existing) return std::nullopt;
    DmHelperFactory::GetRecordHelperImplementation(definition)->deleteFromDatabase(table, *existing);
    transaction.commit();
    return existing;
}

}  // namespace OstrelIot::DataManagement
