// What a record row holds in the database, checked with SQLite's own C
// interface and OpenSSL, not with the code under test: numbers read and
// written back at their stored width, the checksum over the row as stored,
// and dates the date texts can hold.
#include "DmRecordHelperHelper.hpp"
#include "DmRecordHelpers.hpp"
#include "DmTableChecker.hpp"
#include "DmTableCreatorHelper.hpp"
#include "RecordTableFixture.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

using namespace OstrelIot;
using namespace OstrelIot::DataManagement;
using namespace OstrelIot::DataManagement::Testing;

namespace {

using Kind = DataHeaderType;

std::string sha256(std::string const& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// The row as the sqlite3 library hands it out on a connection of its own:
// each column's name and, unless NULL, the text SQLite gives of it.
std::vector<std::pair<std::string, std::optional<std::string>>> storedRow(std::filesystem::path const& file,
                                                                          std::string const& table, int id) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, &sqlite3_close);
    sqlite3_stmt* statement = nullptr;
    auto const sql = "SELECT * FROM \"" + table + "\" WHERE Id = " + std::to_string(id);
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statementOwner(statement, &sqlite3_finalize);
    std::vector<std::pair<std::string, std::optional<std::string>>> row;
    if (sqlite3_step(statement) != SQLITE_ROW) return row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        std::optional<std::string> text;
        if (sqlite3_column_type(statement, i) != SQLITE_NULL) {
            auto const* bytes = reinterpret_cast<char const*>(sqlite3_column_text(statement, i));
            text.emplace(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
        }
        row.emplace_back(sqlite3_column_name(statement, i), std::move(text));
    }
    return row;
}

// The checksum a reader of the row computes: SHA-256 of the texts of its
// non-NULL columns but Checksum, in the byte order of their names, joined
// without separator.
struct RowCheck {
    std::string stored;
    std::string computed;
    std::string input;
};

RowCheck checkRow(std::filesystem::path const& file, std::string const& table, int id) {
    auto row = storedRow(file, table, id);
    std::sort(row.begin(), row.end());
    RowCheck check;
    for (auto const& [name, text] : row) {
        if (name == "Checksum") {
            check.stored = text.value_or("");
        } else if (text) {
            check.input += *text;
        }
    }
    check.computed = sha256(check.input);
    return check;
}

struct Table {
    RecordDatabase database;
    DataManagementDefinition d;
    std::unique_ptr<IDmRecordHelper> helper = DmHelperFactory::GetRecordHelperImplementation(d);
    std::string name = DataManagementHelper::GetTableName(d, 0);

    explicit Table(DataManagementDefinition definition) : d(std::move(definition)) {
        DmTableChecker::AdjustDataManagementDefinition(d, std::nullopt, database.db);
    }
    std::string sql(std::string const& text) { return runSqlite3(database.file, text); }
};

std::vector<LoggedTag> const TAGS{{"2_1_0", "MixSpeed"}, {"1_2_0", "Run"}, {"3_3_0", "Label"}};

}  // namespace

// A header column holds what a tool or an earlier version put there; an edit
// of another column leaves it exactly so, and reading it gives what is
// stored (no 32-bit cut, no real turned integer, no text turned 0).
TEST(StoredRow, NumberColumnsReadAsStoredAndAnEditWritesBackOnlyWhatChanged) {
    struct Case {
        char const* what;
        Kind kind;
        char const* column;
        char const* stored;  // SQL literal
        TagValue read;
    };
    Case const cases[] = {
        {"integer beyond 32 bits", Kind::Recipe, "RecipeId", "5000000000", 5e9},
        {"negative integer beyond 32 bits", Kind::Recipe, "ParentId", "-3000000000", -3e9},
        {"real in an integer column", Kind::Recipe, "ParentId", "2.75", 2.75},
        // No double holds them: read as their digits, so that a grid shows them exactly.
        {"integer beyond 2^53", Kind::Recipe, "RecipeId", "9007199254740993", "9007199254740993"},
        {"smallest 64-bit integer", Kind::Recipe, "ParentId", "-9223372036854775808", "-9223372036854775808"},
        {"2^53 itself", Kind::Recipe, "RecipeId", "9007199254740992", 9007199254740992.0},
        {"text in an integer column", Kind::Recipe, "RecipeId", "'R-7'", "R-7"},
        {"integer beyond 32 bits in an Order integer column", Kind::Order, "OrderMode", "4294967297", 4294967297.0},
        {"text in a real column", Kind::Order, "SetAmount", "'n/a'", "n/a"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Table table(definition("r", "Mixes", c.kind, TAGS));
        auto const id =
            table.helper->DmCreateRecord(table.d, "anna", {{"Name", "Bread"}}, {{"MixSpeed", 1.0}}, table.database.db);
        table.sql(fmt::format("UPDATE \"{}\" SET \"{}\" = {}", table.name, c.column, c.stored));
        auto const before = table.sql(fmt::format("SELECT quote(\"{}\") FROM \"{}\"", c.column, table.name));

        EXPECT_EQ(DmRecordHelperHelper::StoredValues(table.d, id, table.database.db).at(c.column), c.read);
        auto statement = DmTableCreatorHelper::PrepareSelect(table.d, id, std::nullopt, table.database.db);
        ASSERT_TRUE(statement.executeStep());
        EXPECT_EQ(DmTableChecker::GetTableCreatorImplementation(table.d)->Fetch(statement, table.d).values.at(c.column),
                  c.read);
        statement.reset();

        table.helper->DmUpdateRecord(table.d, id, "ben", {{"Name", "Bread"}}, {{"MixSpeed", 2.0}}, table.database.db);
        EXPECT_EQ(table.sql(fmt::format("SELECT quote(\"{}\"), MixSpeed FROM \"{}\"", c.column, table.name)),
                  before + "|2.0");
    }
}

// A Bool column is true only above 0, whichever reader reads it: a -1 a
// tool wrote is false.
TEST(StoredRow, BoolColumnsAreTrueOnlyAboveZero) {
    struct Case {
        char const* stored;  // SQL literal
        bool read;
    };
    Case const cases[] = {
        {"1", true},   {"2", true},   {"9223372036854775807", true}, {"0", false},
        {"-1", false}, {"-9223372036854775808", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored);
        Table table(definition("r", "Mixes", Kind::Default, TAGS));
        auto const id =
            table.helper->DmCreateRecord(table.d, "anna", {{"Name", "Bread"}}, {{"Run", true}}, table.database.db);
        table.sql(fmt::format("UPDATE \"{}\" SET \"Run\" = {}", table.name, c.stored));
        EXPECT_EQ(DmRecordHelperHelper::StoredValues(table.d, id, table.database.db).at("Run"), TagValue(c.read));
        auto statement = DmTableCreatorHelper::PrepareSelect(table.d, id, std::nullopt, table.database.db);
        ASSERT_TRUE(statement.executeStep());
        EXPECT_EQ(DmTableChecker::GetTableCreatorImplementation(table.d)->Fetch(statement, table.d).values.at("Run"),
                  TagValue(c.read));
    }
}

// Values whose stored text differs from the text of what was handed in: the
// checksum in the row is the SHA-256 of the row as stored, after a save and
// after an edit.
TEST(StoredRow, TheChecksumIsOverTheRowAsStored) {
    struct Case {
        char const* what;
        Kind kind;
        Record header;
        Record tags;
        Record edit;
    };
    Case const cases[] = {
        {"a number in a text column is stored as the shortest text of its double",
         Kind::Order,
         {{"Name", "o1"}, {"Product", 5.0}},
         {{"MixSpeed", 1.5}},
         {{"Product", 7.0}}},
        {"a text 0012 in an integer column is stored as 12",
         Kind::Recipe,
         {{"Name", "r1"}, {"RecipeId", "0012"}},
         {{"Label", "x y"}},
         {{"ParentId", "0034"}}},
        {"a boolean is stored as 1, a whole number as 3.0",
         Kind::Default,
         {{"Name", "d1"}},
         {{"Run", true}, {"MixSpeed", 3.0}},
         {{"Run", false}, {"MixSpeed", 1234567.0}}},
        {"texts and a name that are not ASCII",
         Kind::Default,
         {{"Name", "Größe ü"}},
         {{"Label", "Fließband"}},
         {{"Label", ""}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Table table(definition("c", "Checked", c.kind, TAGS, true));
        auto const id = table.helper->DmCreateRecord(table.d, "anna", c.header, c.tags, table.database.db);
        auto check = checkRow(table.database.file, table.name, id);
        EXPECT_EQ(check.stored, check.computed) << check.input;

        table.helper->DmUpdateRecord(table.d, id, "ben", {}, c.edit, table.database.db);
        check = checkRow(table.database.file, table.name, id);
        EXPECT_EQ(check.stored, check.computed) << check.input;
    }
}

// A date number that "%FT%T" cannot write is refused and the row stays as it
// was; the first and the last millisecond of the years -32767 to 32767 are
// written as they are.
TEST(StoredRow, DatesBeyondTheDateTextsAreRefused) {
    struct Case {
        char const* what;
        double milliseconds;
        char const* stored;  // nullptr: refused
    };
    Case const cases[] = {
        {"a day in 2023", 1683195630250.0, "'2023-05-04T10:20:30.250'"},
        {"the last millisecond of year 32767", 971890963199999.0, "'32767-12-31T23:59:59.999'"},
        {"the first millisecond of year -32767", -1096193779200000.0, "'-32767-01-01T00:00:00.000'"},
        {"one millisecond after year 32767", 971890963200000.0, nullptr},
        {"one millisecond before year -32767", -1096193779200001.0, nullptr},
        {"8.64e15, written as year 13616 before", 8.64e15, nullptr},
        {"1e300", 1e300, nullptr},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), nullptr},
        {"infinity", std::numeric_limits<double>::infinity(), nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Table table(definition("r", "Mixes", Kind::Recipe, TAGS));
        auto const id =
            table.helper->DmCreateRecord(table.d, "anna", {{"Name", "Bread"}}, {{"MixSpeed", 1.0}}, table.database.db);
        auto const update = [&] {
            table.helper->DmUpdateRecord(table.d, id, "ben", {}, {{"ReleasedOn", c.milliseconds}, {"MixSpeed", 2.0}},
                                         table.database.db);
        };
        if (c.stored) {
            update();
            EXPECT_EQ(table.sql("SELECT quote(ReleasedOn), MixSpeed FROM DmMixes"), std::string(c.stored) + "|2.0");
        } else {
            EXPECT_THROW(update(), std::out_of_range);
            EXPECT_EQ(table.sql("SELECT quote(ReleasedOn), MixSpeed FROM DmMixes"), "NULL|1.0");
        }
    }
}

// A value is stored as it was given: an integer's digits in an integer
// column as that 64-bit integer, a number in a text column as the shortest
// text of its double (SQLite itself writes 15 significant digits), and the
// row still passes its own check.
TEST(StoredRow, ValuesAreStoredExactly) {
    struct Case {
        char const* what;
        char const* column;
        TagValue value;
        char const* stored;  // quote() of the column
    };
    Case const cases[] = {
        {"2^53 + 1 as digits in an integer column", "RecipeId", "9007199254740993", "9007199254740993"},
        {"the smallest 64-bit integer as digits", "ParentId", "-9223372036854775808", "-9223372036854775808"},
        {"the largest 64-bit integer as digits", "RecipeId", "9223372036854775807", "9223372036854775807"},
        {"a number of 17 digits in a text column", "Version", 0.12345678901234568, "'0.12345678901234568'"},
        {"a whole number in a text column", "Version", 5.0, "'5'"},
        {"a number in a tag's text column", "Label", 1234567.891234567, "'1234567.891234567'"},
        {"a text stays as it is", "Version", "0012", "'0012'"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Table table(definition("r", "Mixes", Kind::Recipe, TAGS, true));
        auto const saved = table.helper->DmCreateRecord(table.d, "anna", {{"Name", "Bread"}, {c.column, c.value}}, {},
                                                        table.database.db);
        auto const edited = table.helper->DmCreateRecord(table.d, "anna", {{"Name", "Cake"}}, {}, table.database.db);
        table.helper->DmUpdateRecord(table.d, edited, "ben", {}, {{c.column, c.value}}, table.database.db);
        for (auto const id : {saved, edited}) {
            EXPECT_EQ(table.sql(fmt::format("SELECT quote(\"{}\") FROM DmMixes WHERE Id = {}", c.column, id)),
                      c.stored);
            auto const check = checkRow(table.database.file, table.name, id);
            EXPECT_EQ(check.stored, check.computed) << check.input;
        }
        // Read back as stored, an edit of the same value is no change.
        auto const before = table.sql("SELECT * FROM DmMixes WHERE Id = " + std::to_string(edited));
        table.helper->DmUpdateRecord(table.d, edited, "carl", {}, {{c.column, c.value}}, table.database.db);
        EXPECT_EQ(table.sql("SELECT * FROM DmMixes WHERE Id = " + std::to_string(edited)), before);
    }
}

// A save or an edit that changes no value leaves the row exactly as it was:
// no changed time or user, no new checksum; a recipe keeps the time and the
// user of its first save however often it is saved again.
TEST(StoredRow, AnEditThatChangesNothingChangesNothing) {
    struct Case {
        char const* what;
        Kind kind;
        Record edit;  // the stored values again
    };
    Case const cases[] = {
        {"Default: the same tag values", Kind::Default, {{"MixSpeed", 1.5}, {"Label", "x"}}},
        {"Default: the same name and no value", Kind::Default, {{"Name", "Bread"}}},
        {"Recipe: the same tag values", Kind::Recipe, {{"MixSpeed", 1.5}, {"Run", true}}},
        {"Recipe: the same status", Kind::Recipe, {{"RecipeStatus", 2.0}}},
        {"Order: the same date as a number", Kind::Order, {{"SetupTime", 1683195630250.0}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Table table(definition("r", "Mixes", c.kind, TAGS, c.kind != Kind::Order));
        Record header{{"Name", "Bread"}};
        if (c.kind == Kind::Recipe) header.emplace("RecipeStatus", 2.0);
        if (c.kind == Kind::Order) header.emplace("SetupTime", "2023-05-04T10:20:30.250");
        auto const id = table.helper->DmCreateRecord(
            table.d, "anna", header, {{"MixSpeed", 1.5}, {"Label", "x"}, {"Run", true}}, table.database.db);
        auto const before = table.sql("SELECT * FROM \"" + table.name + "\"");
        table.helper->DmUpdateRecord(table.d, id, "ben", {{"Name", "Bread"}}, c.edit, table.database.db);
        EXPECT_EQ(table.sql("SELECT * FROM \"" + table.name + "\""), before);
    }

    // A recipe saved again with a new value: its first save's stamps stay.
    Table recipes(definition("r", "Mixes", Kind::Recipe, TAGS, true));
    auto const id = recipes.helper->DmCreateRecord(recipes.d, "anna", {{"Name", "Bread"}}, {{"MixSpeed", 1.5}},
                                                   recipes.database.db);
    auto const created = recipes.sql("SELECT CreatedOn, CreatedBy FROM DmMixes");
    recipes.helper->DmUpdateRecord(recipes.d, id, "ben", {{"Name", "Bread"}}, {{"MixSpeed", 2.5}}, recipes.database.db);
    EXPECT_EQ(recipes.sql("SELECT CreatedOn, CreatedBy, MixSpeed FROM DmMixes"), created + "|2.5");
    auto const check = checkRow(recipes.database.file, recipes.name, id);
    EXPECT_EQ(check.stored, check.computed) << check.input;
}
