#pragma once

#include "DmColumnsDef.hpp"

#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/core/DmItem.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace SQLite {
class Column;
class Statement;
}  // namespace SQLite

namespace OstrelIot::DataManagement {

// One header column of a kind, as the kind's table lists it.
struct DmHeaderColumnDef {
    std::int32_t number = 0;
    std::string name;
    std::string colType;
    std::int32_t length = 0;
};
using DmDefaultColumnsDef = DmHeaderColumnDef;
using DmOrderColumnsDef = DmHeaderColumnDef;
using DmRecipeColumnsDef = DmHeaderColumnDef;
using DmNoHeaderColumnsDef = DmHeaderColumnDef;

// The header columns of one header kind and how its rows read back.
class IDmTableCreator {
public:
    virtual ~IDmTableCreator() = default;
    virtual std::string type() const = 0;
    virtual std::vector<DmColumnsDef> HeaderColumns() const = 0;
    virtual std::string ColumnDefinition(DataManagementDefinition const& definition) const;
    // The record of the row the statement stands on; the statement must be
    // PrepareSelect's for the same definition.
    virtual DmItem Fetch(SQLite::Statement& statement, DataManagementDefinition const& definition) const;
    virtual std::vector<std::string> headerColumnNames() const;

    // A column of the row as PrepareSelect lists them (header columns, then
    // tag columns): its position there.
    struct FetchedColumn {
        int position = 0;
        DmColumnsDef const* column = nullptr;
    };
    // The columns in name order, the order of the record's values: each
    // value then goes at the end of the record instead of being looked up
    // among a hundred names. Points into the list.
    static std::vector<FetchedColumn> FetchOrder(std::vector<DmColumnsDef> const& allColumns);
    // What Fetch reads, by position (a lookup by name per column cost more
    // than the read itself).
    static DmItem FetchRow(SQLite::Statement& statement, std::string const& dmId,
                           std::vector<FetchedColumn> const& order);
};

class DmDefaultTableCreator : public IDmTableCreator {
public:
    static std::vector<DmDefaultColumnsDef> DmDefaultColumns();
    std::string type() const override { return "DmDefaultTableCreator"; }
    std::vector<DmColumnsDef> HeaderColumns() const override;
};

class DmOrderTableCreator : public IDmTableCreator {
public:
    static std::vector<DmOrderColumnsDef> DmOrderColumns();
    std::string type() const override { return "DmOrderTableCreator"; }
    std::vector<DmColumnsDef> HeaderColumns() const override;
};

class DmRecipeTableCreator : public IDmTableCreator {
public:
    static std::vector<DmRecipeColumnsDef> DmRecipeColumns();
    std::string type() const override { return "DmRecipeTableCreator"; }
    std::vector<DmColumnsDef> HeaderColumns() const override;
};

class DmNoHeaderTableCreator : public IDmTableCreator {
public:
    static std::vector<DmNoHeaderColumnsDef> DmNoHeaderColumns();
    std::string type() const override { return "DmNoHeaderTableCreator"; }
    std::vector<DmColumnsDef> HeaderColumns() const override;
};

// A non-NULL value of an "integer" or "float" column as it is stored: an
// integer at its full 64 bits (RecipeId 5,000,000,000), a real as a real
// (a ParentId of 2.75 stays 2.75), and a text that is no number, which
// SQLite keeps as text even in a numeric column, as that text. A 32-bit read
// would cut the first, an integer read the second, and a number read would
// turn the third into 0, and any later edit of the row would store that. An
// integer that no double holds exactly (beyond 2^53: a 64-bit id) is read as
// its digits, so that a grid shows it and an edit keeps it as stored.
TagValue storedNumber(SQLite::Column const& column);

// A "bool" column's value: true only above 0.
bool storedBool(SQLite::Column const& column);

// A row id of a record table: 32 bits wide throughout the record layer and
// its interfaces. A larger one (a row a tool inserted) throws
// std::out_of_range rather than name another row when cut to 32 bits.
std::int32_t recordRowId(std::int64_t id);

// "Illegal headerType {}" for a kind outside 0 to 3 (the number fills the
// placeholder when the kind has no name).
[[noreturn]] void throwIllegalHeaderType(DataHeaderType type);

}  // namespace OstrelIot::DataManagement
