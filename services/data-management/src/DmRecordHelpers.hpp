#pragma once

#include "DmColumnsDef.hpp"

#include "ostrel/core/DataManagementDefinition.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
}

namespace OstrelIot::DataManagement {

class RecordTable;

// Record operations of one header kind: which header columns a create,
// update or rename fills by itself (user, time, recipe status, dates).
class IDmRecordHelper {
public:
    virtual ~IDmRecordHelper() = default;
    virtual std::string type() const = 0;
    // The header record's entries win over tag values of the same name, and
    // both over the kind's own stamps; missing tag columns get their type's
    // default; entries that are no tag column are left out. The tag values
    // are taken over as the new row. Returns the new row id.
    virtual std::int32_t DmCreateRecord(RecordTable& table, std::string const& user, Record const& header,
                                        Record tags) = 0;
    // Merges header and tag values into the stored row (a name that is not a
    // column of the row throws std::out_of_range before anything is written)
    // and writes back the columns whose value that changed.
    virtual void DmUpdateRecord(RecordTable& table, std::int32_t id, std::string const& user, Record const& header,
                                Record const& tags) = 0;
    virtual void deleteFromDatabase(RecordTable& table, std::int32_t id) = 0;
    virtual void DmChangeRecordName(RecordTable& table, std::int32_t id, std::string const& user,
                                    std::string const& name) = 0;

    // The same on a table made for this one call.
    std::int32_t DmCreateRecord(DataManagementDefinition const& definition, std::string const& user,
                                Record const& header, Record const& tags, SQLite::Database& database);
    void DmUpdateRecord(DataManagementDefinition const& definition, std::int32_t id, std::string const& user,
                        Record const& header, Record const& tags, SQLite::Database& database);
    void deleteFromDatabase(DataManagementDefinition const& definition, std::int32_t id, SQLite::Database& database);
    void DmChangeRecordName(DataManagementDefinition const& definition, std::int32_t id, std::string const& user,
                            std::string const& name, SQLite::Database& database);
};

// What all kinds share; a kind adds its stamps through the hooks.
class DmRecordHelperBase : public IDmRecordHelper {
public:
    using IDmRecordHelper::deleteFromDatabase;
    using IDmRecordHelper::DmChangeRecordName;
    using IDmRecordHelper::DmCreateRecord;
    using IDmRecordHelper::DmUpdateRecord;
    std::int32_t DmCreateRecord(RecordTable& table, std::string const& user, Record const& header,
                                Record tags) override;
    void DmUpdateRecord(RecordTable& table, std::int32_t id, std::string const& user, Record const& header,
                        Record const& tags) override;
    void deleteFromDatabase(RecordTable& table, std::int32_t id) override;
    void DmChangeRecordName(RecordTable& table, std::int32_t id, std::string const& user,
                            std::string const& name) override;

protected:
    // Header column names by position in the kind's header list.
    static std::string const& headerName(std::vector<DmColumnsDef> const& header, std::size_t position);
    // Stamps of a new record, inserted without replacing given values.
    virtual void createStamps(std::vector<DmColumnsDef> const& header, std::string const& user, Record& record) const;
    // Stamps of an update that changes something, on the merged row.
    virtual void updateStamps(std::vector<DmColumnsDef> const& header, std::string const& user, Record& record) const;
    // The kind's date columns given as numbers (milliseconds) turned into
    // date texts on the merged row, before it is compared with the stored
    // one.
    virtual void convertDates(std::vector<DmColumnsDef> const& header, Record& record) const;
    virtual void renameStamps(std::vector<DmColumnsDef> const& header, std::string const& user, std::string const& name,
                              Record& record) const;
};

class DmDefaultHelper : public DmRecordHelperBase {
public:
    std::string type() const override { return "DmDefaultHelper"; }

protected:
    void createStamps(std::vector<DmColumnsDef> const& header, std::string const& user, Record& record) const override;
    void updateStamps(std::vector<DmColumnsDef> const& header, std::string const& user, Record& record) const override;
    void convertDates(std::vector<DmColumnsDef> const& header, Record& record) const override;
    void renameStamps(std::vector<DmColumnsDef> const& header, std::string const& user, std::string const& name,
                      Record& record) const override;
};

class DmOrderHelper : public DmRecordHelperBase {
public:
    std::string type() const override { return "DmOrderHelper"; }

protected:
    void convertDates(std::vector<DmColumnsDef> const& header, Record& record) const override;
};

class DmRecipeHelper : public DmRecordHelperBase {
public:
    std::string type() const override { return "DmRecipeHelper"; }
    // The (By, On) column pair that the record's recipe status stamps.
    // Throws std::logic_error "Value is not of the given type" for a status
    // that is not a number.
    static std::pair<std::string, std::string> ColumnsToChangeByRecipeState(std::vector<DmColumnsDef> const& header,
                                                                            Record& record);

protected:
    void createStamps(std::vector<DmColumnsDef> const& header, std::string const& user, Record& record) const override;
    void updateStamps(std::vector<DmColumnsDef> const& header, std::string const& user, Record& record) const override;
    void convertDates(std::vector<DmColumnsDef> const& header, Record& record) const override;
};

class DmNoHeaderHelper : public DmRecordHelperBase {
public:
    using IDmRecordHelper::DmChangeRecordName;
    std::string type() const override { return "DmNoHeaderHelper"; }
    void DmChangeRecordName(RecordTable& table, std::int32_t id, std::string const& user,
                            std::string const& name) override;
};

class DmHelperFactory {
public:
    static std::unique_ptr<IDmRecordHelper> GetRecordHelperImplementation(DataManagementDefinition const& definition);
};

}  // namespace OstrelIot::DataManagement
