/*
 * Checks how a record table follows its data management definition when the definition changes, by
 * letting the table checker work on a real SQLite database and reading the result back through the
 * sqlite3 tool. The calls take the wanted definition first and the stored one second; no stored
 * definition means that the table is new. A test first creates the table from a stored definition,
 * often writes a row, then asks for the changed definition and compares table names, columns,
 * values and log lines. The ALTER texts are also compared word for word and run by themselves,
 * without the checker.
 */
#include "DmRecordHelperHelper.hpp"
#include "DmRecordHelpers.hpp"
#include "DmTableChecker.hpp"
#include "DmTableCreatorHelper.hpp"
#include "RecordTableFixture.hpp"

#include "ostrel/testing/LogCapture.hpp"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace OstrelIot;
using namespace OstrelIot::DataManagement;
using namespace OstrelIot::DataManagement::Testing;

namespace {

using Kind = DataHeaderType;
using Names = std::vector<std::string>;

// In table order: the header columns come first at creation and the tag columns follow, so the
// expected lists are built as DEFAULT_HEADER + Names{"Temp"}.
Names const DEFAULT_HEADER{"Id", "Name", "CreatedOn", "CreatedBy", "ChangedOn", "ChangedBy", "Checksum"};
// Only what Order adds to a table that already has the Default header. Name and Checksum belong to
// both kinds and are therefore not listed.
Names const ORDER_ADDED{"OrderId",          "Product",         "Customer",      "OrderMode",  "SetAmount",
                        "SetupTime",        "SpecifiedStart",  "ExpectedEnd",   "RecipeId",   "Comment",
                        "ActualAmountGood", "ActualAmountBad", "OrderProgress", "OrderState", "OrderStart",
                        "OrderEnd",         "ActualOutput",    "NominalOutput"};
// Only what Recipe adds to the Default header. A Recipe table also has Name, CreatedOn, CreatedBy
// and Checksum, as the case that goes from NoHeader to Recipe shows by listing them all.
Names const RECIPE_ADDED{"RecipeId", "ParentId", "Version",  "RecipeStatus", "ReleasedOn", "ReleasedBy",
                         "UsedOn",   "UsedBy",   "LockedOn", "LockedBy",     "DeletedOn",  "DeletedBy"};

// Takes its left side by value, so that the shared constants stay unchanged while the lists are
// joined.
Names operator+(Names a, Names const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first number of a tag's id decides the column type: 1 gives INTEGER, 2 gives REAL and 3
// gives TEXT, as the ALTER texts further down show. Temp is therefore a REAL column.
LoggedTag const TEMP{"2_1_0", "Temp"};

// A definition goes through each of its steps (the first creates the table
// and a row with Temp 1.5 is written into it); then the table, checked with
// the sqlite3 tool, has the expected name, columns and values.
struct CheckerCase {
    char const* what;
    // Needs at least one entry. Each later step is adjusted with the step before it as its stored
    // definition.
    std::vector<DataManagementDefinition> steps;
    char const* table;
    // Compared with its order, so it also fixes where added columns end up.
    Names columns;
    char const* query;
    char const* queryResult;
    // Runs after the row is written and before the second step; empty means that nothing is run.
    char const* setupSql = "";
    // The log line expected from the steps; empty means that the log is not checked.
    char const* logged = "";
};

// SQLite's ADD appends a column, so the expected order tells the history of the table: from
// Default to Order the Order columns stand behind Temp, not beside the header. No step drops a
// column, which is why a kind that comes back finds its columns and a removed tag keeps its own.
// An added tag column is filled with 0 or '' in existing rows, while an added header column stays
// NULL. Extra in the last case also stays NULL, because the checker finds it there and does not
// add it.
std::vector<CheckerCase> checkerCases() {
    return {
        {"rename",
         {definition("d", "A", Kind::Default, {TEMP}), definition("d", "B", Kind::Default, {TEMP})},
         "DmB",
         DEFAULT_HEADER + Names{"Temp"},
         "select Temp from DmB",
         "1.5"},
        {"Default to Order adds its columns",
         {definition("d", "P", Kind::Default, {TEMP}), definition("d", "P", Kind::Order, {TEMP})},
         "DmP",
         DEFAULT_HEADER + Names{"Temp"} + ORDER_ADDED,
         "select Temp, OrderId is null, CreatedOn is null from DmP",
         "1.5|1|1"},
        {"Default to Recipe adds its columns",
         {definition("d", "P", Kind::Default, {TEMP}), definition("d", "P", Kind::Recipe, {TEMP})},
         "DmP",
         DEFAULT_HEADER + Names{"Temp"} + RECIPE_ADDED,
         "select Temp from DmP",
         "1.5"},
        {"NoHeader to Default renames and adds the header",
         {definition("d", "X", Kind::NoHeader, {TEMP}), definition("d", "X", Kind::Default, {TEMP})},
         "DmX",
         Names{"Id", "Temp", "Name", "CreatedOn", "CreatedBy", "ChangedOn", "ChangedBy", "Checksum"},
         "select Id, Temp from DmX",
         "1|1.5"},
        {"Default to NoHeader renames only",
         {definition("d", "X", Kind::Default, {TEMP}), definition("d", "X", Kind::NoHeader, {TEMP})},
         "X",
         DEFAULT_HEADER + Names{"Temp"},
         "select Temp from X",
         "1.5"},
        {"a header kind that comes back finds its columns",
         {definition("d", "X", Kind::Default, {TEMP}), definition("d", "X", Kind::NoHeader, {TEMP}),
          definition("d", "X", Kind::Default, {TEMP}), definition("d", "X", Kind::Order, {TEMP}),
          definition("d", "X", Kind::Default, {TEMP})},
         "DmX",
         DEFAULT_HEADER + Names{"Temp"} + ORDER_ADDED,
         "select Temp from DmX",
         "1.5"},
        {"new tag columns hold their type's default",
         {definition("d", "P", Kind::Default, {TEMP}),
          definition("d", "P", Kind::Default, {TEMP, {"1_5_0", "Active"}, {"2_6_0", "Speed"}, {"3_7_0", "Label"}})},
         "DmP",
         DEFAULT_HEADER + Names{"Temp", "Active", "Speed", "Label"},
         "select Temp, Active, Speed, quote(Label) from DmP",
         "1.5|0|0.0|''"},
        {"a renamed column keeps its values",
         {definition("d", "P", Kind::Default, {TEMP}), definition("d", "P", Kind::Default, {{"2_1_0", "Heat"}})},
         "DmP",
         DEFAULT_HEADER + Names{"Heat"},
         "select Heat from DmP",
         "1.5"},
        {"name, kind and columns change together",
         {definition("d", "P", Kind::NoHeader, {TEMP}),
          definition("d", "Q", Kind::Recipe, {{"2_1_0", "Heat"}, {"3_2_0", "Note"}})},
         "DmQ",
         Names{"Id", "Heat", "RecipeId", "ParentId", "Name", "Version", "RecipeStatus", "CreatedOn", "CreatedBy",
               "ReleasedOn", "ReleasedBy", "UsedOn", "UsedBy", "LockedOn", "LockedBy", "DeletedOn", "DeletedBy",
               "Checksum", "Note"},
         "select Heat, quote(Note) from DmQ",
         "1.5|''"},
        {"a removed tag keeps its column",
         {definition("d", "P", Kind::Default, {TEMP, {"2_2_0", "Old"}}), definition("d", "P", Kind::Default, {TEMP})},
         "DmP",
         DEFAULT_HEADER + Names{"Temp", "Old"},
         "select Temp from DmP",
         "1.5"},
        {"a column the table already holds is not added again",
         {definition("d", "P", Kind::Default, {TEMP}), definition("d", "P", Kind::Default, {TEMP, {"2_3_0", "Extra"}})},
         "DmP",
         DEFAULT_HEADER + Names{"Temp", "Extra"},
         "select Temp, Extra is null from DmP",
         "1.5|1",
         "ALTER TABLE DmP ADD Extra REAL NULL",
         "data-management: the table P has 1 unexpected columns which are missed in the configuration table, "
         "first: Extra"},
    };
}

}  // namespace

TEST(TableChecker, DefinitionChangesReshapeTheTable) {
    for (auto const& c : checkerCases()) {
        SCOPED_TRACE(c.what);
        OstrelIot::Testing::LogCapture log;
        RecordDatabase database;
        DmTableChecker::AdjustDataManagementDefinition(c.steps.front(), std::nullopt, database.db);
        // The name comes from the helper because it depends on the header kind: a NoHeader
        // definition X has the table X, the other kinds have DmX. The row has to exist before the
        // later steps, or the queries could not show that values survive them.
        database.db.exec("INSERT INTO " + DataManagementHelper::GetTableName(c.steps.front(), 0) +
                         " (Temp) VALUES (1.5)");
        if (*c.setupSql) database.db.exec(c.setupSql);
        for (std::size_t i = 1; i < c.steps.size(); ++i) {
            DmTableChecker::AdjustDataManagementDefinition(c.steps[i], c.steps[i - 1], database.db);
        }
        // The whole list is compared, so a rename that left the old table behind, or made a second
        // one, would fail here.
        EXPECT_EQ(tableNames(database.file), Names{c.table});
        EXPECT_EQ(columnNames(database.file, c.table), c.columns);
        EXPECT_EQ(runSqlite3(database.file, c.query), c.queryResult);
        if (*c.logged) {
            EXPECT_TRUE(log.containsExactly(c.logged)) << log.dump();
        }
    }
}

TEST(TableChecker, UnchangedTablesRunNoStatement) {
    RecordDatabase database;
    auto const stored = definition("d", "P", Kind::Default, {TEMP, {"1_2_0", "Run"}});
    DmTableChecker::AdjustDataManagementDefinition(stored, std::nullopt, database.db);

    int statements = 0;
    // SQLite calls the trace function whenever a statement starts to run on this connection. It is
    // set only after the table was created, so the count begins with the adjustments that should
    // change nothing.
    sqlite3_trace_v2(
        database.db.getHandle(), SQLITE_TRACE_STMT,
        [](unsigned, void* counter, void*, void*) {
            ++*static_cast<int*>(counter);
            return 0;
        },
        &statements);
    // The order of the tags and the checksum and fdaConform settings have no effect on the table's
    // columns, so a definition that differs only in these must not reach the database at all.
    auto reordered = stored;
    std::swap(reordered.tags[0], reordered.tags[1]);
    auto flags = stored;
    flags.checksum = true;
    flags.fdaConform = std::nullopt;
    for (auto const& same : {stored, reordered, flags}) {
        DmTableChecker::AdjustDataManagementDefinition(same, stored, database.db);
    }
    // Both wanted definitions carry the id of the stored one. They come back as they were handed
    // in, with their new tag order and settings, although no statement ran for them.
    auto const followed = DmTableChecker::AdjustDataManagementDefinitions({reordered, flags}, {stored}, database.db);
    EXPECT_EQ(followed, (std::vector<DataManagementDefinition>{reordered, flags}));
    // Takes the trace off before the next part, which does run statements. The callback also holds
    // a pointer to the local counter, which is destroyed before the database because it is
    // declared after it.
    sqlite3_trace_v2(database.db.getHandle(), 0, nullptr, nullptr);
    EXPECT_EQ(statements, 0);

    // A new definition whose table name is taken leaves that table alone.
    auto const other = definition("e", "P", Kind::Default, {{"2_9_0", "Other"}});
    DmTableChecker::AdjustDataManagementDefinition(other, std::nullopt, database.db);
    // The column Other is missing from the list: the second definition neither took over the table
    // nor added its tag to it.
    EXPECT_EQ(columnNames(database.file, "DmP"), (DEFAULT_HEADER + Names{"Temp", "Run"}));
}

// Names SQLite takes between double quotes make their table, and its rows
// are written and read under them; names that would break the quoting are
// refused with one line each and nothing of them is made.
TEST(TableChecker, NamesSqliteTakesAreMadeAndQuoteBreakersRefused) {
    RecordDatabase database;
    // The table that the DROP TABLE texts in the names below aim at. It has to be in the list of
    // tables at the end, or one of those names was run as SQL.
    database.db.exec("CREATE TABLE x(a INTEGER)");
    auto const stored = definition("s", "Kept", Kind::Default, {TEMP});
    DmTableChecker::AdjustDataManagementDefinition(stored, std::nullopt, database.db);

    struct Made {
        DataManagementDefinition definition;
        char const* table;
        char const* column;
    };
    // Each name is plain text once it stands between double quotes: a semicolon, a single quote, a
    // space, a keyword such as Select and letters beyond ASCII. Every tag is of the REAL type, so
    // the same numbers can be written to all of them below.
    std::vector<Made> const made{
        {definition("m1", "Größe", Kind::Default, {{"2_1_0", "Geschwindigkeit_ü"}}), "DmGröße", "Geschwindigkeit_ü"},
        {definition("m2", "Mischungen", Kind::NoHeader, {{"2_1_0", "Größe"}}), "Mischungen", "Größe"},
        {definition("m3", "; DROP TABLE x", Kind::Recipe, {{"2_1_0", "x'y"}}), "Dm; DROP TABLE x", "x'y"},
        {definition("m4", "Keyword", Kind::Order, {{"2_1_0", "Select"}}), "DmKeyword", "Select"},
        {definition("m5", "温度表", Kind::Default, {{"2_1_0", "a b"}}), "Dm温度表", "a b"},
    };
    struct Refused {
        DataManagementDefinition definition;
        char const* badName;
    };
    // badName is the name as SQL would see it, so for r1 it includes the prefix Dm. SQLite
    // reserves names that begin with sqlite_ for itself; r2 has to be NoHeader to get there, since
    // a prefix Dm would make the name an ordinary one. In r3 and r4 the table name is fine and a
    // column name alone causes the refusal.
    std::vector<Refused> const refused{
        {definition("r1", "\"; DROP TABLE x; --", Kind::Default, {TEMP}), "Dm\"; DROP TABLE x; --"},
        {definition("r2", "sqlite_x", Kind::NoHeader, {TEMP}), "sqlite_x"},
        {definition("r3", "Quote", Kind::Default, {{"2_1_0", "x\"y"}}), "x\"y"},
        {definition("r4", "Break", Kind::Order, {{"2_1_0", "line\nbreak"}}), "line\nbreak"},
        // A change of a stored definition to a bad column name keeps the table.
        {definition("s", "Kept", Kind::Default, {TEMP, {"2_2_0", "a\"b"}}), "a\"b"},
    };
    // Good and bad definitions go through one call, which shows that a refusal does not keep the
    // others from being made.
    std::vector<DataManagementDefinition> definitions;
    for (auto const& m : made) definitions.push_back(m.definition);
    for (auto const& r : refused) definitions.push_back(r.definition);

    OstrelIot::Testing::LogCapture log;
    auto const followed = DmTableChecker::AdjustDataManagementDefinitions(definitions, {stored}, database.db);
    for (auto const& r : refused) {
        EXPECT_EQ(log.count(fmt::format("data-management: refusing dataManagement-definition '{}' (id '{}'): '{}' "
                                        "is not a valid SQL name",
                                        r.definition.name, r.definition.id, r.badName)),
                  1u)
            << log.dump();
    }
    // The result keeps the order of the input. The refused definitions r1 to r4 have no stored
    // definition and drop out, while the refused change of s is replaced by its stored definition,
    // which still fits the table.
    std::vector<DataManagementDefinition> expected;
    for (auto const& m : made) expected.push_back(m.definition);
    expected.push_back(stored);
    EXPECT_EQ(followed, expected);
    // The names stand in byte order, not in the order of creation: DmKept comes before DmKeyword
    // because p is less than y, and the name that goes on in Chinese characters follows all the
    // ASCII ones after Dm.
    EXPECT_EQ(tableNames(database.file),
              (Names{"Dm; DROP TABLE x", "DmGröße", "DmKept", "DmKeyword", "Dm温度表", "Mischungen", "x"}));
    EXPECT_EQ(columnNames(database.file, "DmKept"), DEFAULT_HEADER + Names{"Temp"});

    for (auto const& m : made) {
        SCOPED_TRACE(m.table);
        EXPECT_THAT(columnNames(database.file, m.table), ::testing::Contains(m.column));
        auto const helper = DmHelperFactory::GetRecordHelperImplementation(m.definition);
        // The row is created with 2.5 and edited to 3.5, so the value read back proves that both
        // the insert and the update quote the column name. The NoHeader table of m2 has no column
        // Name, yet it is handed the same header value as the others.
        auto const id = helper->DmCreateRecord(m.definition, "anna", {{"Name", "r"}}, {{m.column, 2.5}}, database.db);
        helper->DmUpdateRecord(m.definition, id, "ben", {}, {{m.column, 3.5}}, database.db);
        EXPECT_EQ(DmRecordHelperHelper::StoredValues(m.definition, id, database.db).at(m.column), TagValue(3.5));
    }
}

TEST(TableChecker, AFailingChangeLeavesTheTableAsItWas) {
    RecordDatabase database;
    auto const stored = definition("d", "A", Kind::Default, {TEMP, {"2_2_0", "Speed"}});
    DmTableChecker::AdjustDataManagementDefinition(stored, std::nullopt, database.db);
    database.db.exec("INSERT INTO DmA (Temp, Speed) VALUES (1.5, 3)");
    // Renamed, Order header, and a tag renamed onto the column of a tag
    // that is gone, which the table still holds: the column change fails
    // last.
    auto const failing = definition("d", "B", Kind::Order, {{"2_1_0", "Speed"}});

    OstrelIot::Testing::LogCapture log;
    // The single call passes SQLite's error on to its caller.
    EXPECT_THROW(DmTableChecker::AdjustDataManagementDefinition(failing, stored, database.db), SQLite::Exception);
    // The call for many definitions logs the error instead and answers with the stored definition.
    // It starts from the same stored definition as the call before, so it also needs the table to
    // be still named DmA with its old columns.
    auto const followed = DmTableChecker::AdjustDataManagementDefinitions({failing}, {stored}, database.db);
    EXPECT_EQ(followed, std::vector<DataManagementDefinition>{stored});
    EXPECT_TRUE(log.contains("data-management: could not adjust dataManagement-definition 'B': ")) << log.dump();
    EXPECT_TRUE(log.contains("duplicate column name: Speed")) << log.dump();

    // The rename to DmB and the Order columns come before the failing column change. Finding
    // neither of them here means that the earlier steps were undone together with the failed one.
    EXPECT_EQ(tableNames(database.file), Names{"DmA"});
    EXPECT_EQ(columnNames(database.file, "DmA"), (DEFAULT_HEADER + Names{"Temp", "Speed"}));
    // The 3 written above reads as 3.0 because Speed is a REAL column.
    EXPECT_EQ(runSqlite3(database.file, "select Temp, Speed from DmA"), "1.5|3.0");
}

TEST(TableChecker, AlterStatementsRunInSqlite3) {
    // The step from stored to changed with the two statement texts expected for it; an empty text
    // means that no statement is needed.
    struct AlterGolden {
        DataManagementDefinition stored;
        DataManagementDefinition changed;
        char const* header;
        char const* tags;
    };
    // The texts follow from the two definitions alone, without a look at the table. A column of
    // the same name in both kinds is not added again: Recipe to Order leaves out RecipeId,
    // although Order alone would make it TEXT and Recipe made it INTEGER. Tag changes come as
    // renames, then ADDs, then the UPDATEs that fill the new columns. Renames must be first
    // because SQLite ignores case in column names, so temp can be added only once Temp has become
    // Heat. The swap uses names holding a double quote, doubled in the SQL, which no accepted
    // definition can have.
    std::vector<AlterGolden> const goldens{
        {definition("d", "P", Kind::Default, {TEMP}), definition("d", "P", Kind::Order, {TEMP}),
         "ALTER TABLE \"DmP\" ADD \"OrderId\" TEXT NULL;ALTER TABLE \"DmP\" ADD \"Product\" TEXT NULL;"
         "ALTER TABLE \"DmP\" ADD \"Customer\" TEXT NULL;ALTER TABLE \"DmP\" ADD \"OrderMode\" INTEGER NULL;"
         "ALTER TABLE \"DmP\" ADD \"SetAmount\" REAL NULL;ALTER TABLE \"DmP\" ADD \"SetupTime\" DATETIME NULL;"
         "ALTER TABLE \"DmP\" ADD \"SpecifiedStart\" DATETIME NULL;ALTER TABLE \"DmP\" ADD \"ExpectedEnd\" DATETIME "
         "NULL;"
         "ALTER TABLE \"DmP\" ADD \"RecipeId\" TEXT NULL;ALTER TABLE \"DmP\" ADD \"Comment\" TEXT NULL;"
         "ALTER TABLE \"DmP\" ADD \"ActualAmountGood\" REAL NULL;ALTER TABLE \"DmP\" ADD \"ActualAmountBad\" REAL NULL;"
         "ALTER TABLE \"DmP\" ADD \"OrderProgress\" REAL NULL;ALTER TABLE \"DmP\" ADD \"OrderState\" INTEGER NULL;"
         "ALTER TABLE \"DmP\" ADD \"OrderStart\" DATETIME NULL;ALTER TABLE \"DmP\" ADD \"OrderEnd\" DATETIME NULL;"
         "ALTER TABLE \"DmP\" ADD \"ActualOutput\" REAL NULL;ALTER TABLE \"DmP\" ADD \"NominalOutput\" REAL NULL;",
         ""},
        {definition("d", "P", Kind::Default, {TEMP}), definition("d", "P", Kind::Recipe, {TEMP}),
         "ALTER TABLE \"DmP\" ADD \"RecipeId\" INTEGER NULL;ALTER TABLE \"DmP\" ADD \"ParentId\" INTEGER NULL;"
         "ALTER TABLE \"DmP\" ADD \"Version\" TEXT NULL;ALTER TABLE \"DmP\" ADD \"RecipeStatus\" INTEGER NULL;"
         "ALTER TABLE \"DmP\" ADD \"ReleasedOn\" DATETIME NULL;ALTER TABLE \"DmP\" ADD \"ReleasedBy\" TEXT NULL;"
         "ALTER TABLE \"DmP\" ADD \"UsedOn\" DATETIME NULL;ALTER TABLE \"DmP\" ADD \"UsedBy\" TEXT NULL;"
         "ALTER TABLE \"DmP\" ADD \"LockedOn\" DATETIME NULL;ALTER TABLE \"DmP\" ADD \"LockedBy\" TEXT NULL;"
         "ALTER TABLE \"DmP\" ADD \"DeletedOn\" DATETIME NULL;ALTER TABLE \"DmP\" ADD \"DeletedBy\" TEXT NULL;",
         ""},
        {definition("d", "P", Kind::Recipe, {TEMP}), definition("d", "P", Kind::Order, {TEMP}),
         "ALTER TABLE \"DmP\" ADD \"OrderId\" TEXT NULL;ALTER TABLE \"DmP\" ADD \"Product\" TEXT NULL;"
         "ALTER TABLE \"DmP\" ADD \"Customer\" TEXT NULL;ALTER TABLE \"DmP\" ADD \"OrderMode\" INTEGER NULL;"
         "ALTER TABLE \"DmP\" ADD \"SetAmount\" REAL NULL;ALTER TABLE \"DmP\" ADD \"SetupTime\" DATETIME NULL;"
         "ALTER TABLE \"DmP\" ADD \"SpecifiedStart\" DATETIME NULL;ALTER TABLE \"DmP\" ADD \"ExpectedEnd\" DATETIME "
         "NULL;"
         "ALTER TABLE \"DmP\" ADD \"Comment\" TEXT NULL;ALTER TABLE \"DmP\" ADD \"ActualAmountGood\" REAL NULL;"
         "ALTER TABLE \"DmP\" ADD \"ActualAmountBad\" REAL NULL;ALTER TABLE \"DmP\" ADD \"OrderProgress\" REAL NULL;"
         "ALTER TABLE \"DmP\" ADD \"OrderState\" INTEGER NULL;ALTER TABLE \"DmP\" ADD \"OrderStart\" DATETIME NULL;"
         "ALTER TABLE \"DmP\" ADD \"OrderEnd\" DATETIME NULL;ALTER TABLE \"DmP\" ADD \"ActualOutput\" REAL NULL;"
         "ALTER TABLE \"DmP\" ADD \"NominalOutput\" REAL NULL;",
         ""},
        {definition("d", "P", Kind::Order, {TEMP}), definition("d", "P", Kind::Default, {TEMP}),
         "ALTER TABLE \"DmP\" ADD \"CreatedOn\" DATETIME NULL;ALTER TABLE \"DmP\" ADD \"CreatedBy\" TEXT NULL;"
         "ALTER TABLE \"DmP\" ADD \"ChangedOn\" DATETIME NULL;ALTER TABLE \"DmP\" ADD \"ChangedBy\" TEXT NULL;",
         ""},
        {definition("d", "P", Kind::Recipe, {TEMP}), definition("d", "P", Kind::NoHeader, {TEMP}), "", ""},
        {definition("d", "P", Kind::NoHeader, {TEMP}), definition("d", "P", Kind::Default, {TEMP}),
         "ALTER TABLE \"DmP\" ADD \"Name\" TEXT NULL;ALTER TABLE \"DmP\" ADD \"CreatedOn\" DATETIME NULL;"
         "ALTER TABLE \"DmP\" ADD \"CreatedBy\" TEXT NULL;ALTER TABLE \"DmP\" ADD \"ChangedOn\" DATETIME NULL;"
         "ALTER TABLE \"DmP\" ADD \"ChangedBy\" TEXT NULL;ALTER TABLE \"DmP\" ADD \"Checksum\" BLOB NULL;",
         ""},
        {definition("d", "P", Kind::Default, {TEMP, {"1_2_0", "Run"}}),
         definition("d", "P", Kind::Default,
                    {{"2_1_0", "Heat"}, {"1_2_0", "Running"}, {"1_5_0", "Active"}, {"3_7_0", "Label"}}),
         "",
         "ALTER TABLE \"DmP\" RENAME \"Temp\" TO \"Heat\";ALTER TABLE \"DmP\" RENAME \"Run\" TO \"Running\";"
         "ALTER TABLE \"DmP\" ADD \"Active\" INTEGER NULL;ALTER TABLE \"DmP\" ADD \"Label\" TEXT NULL;"
         "UPDATE \"DmP\" SET \"Active\" = 0 WHERE \"Active\" IS NULL;UPDATE \"DmP\" SET \"Label\" = '' WHERE \"Label\" "
         "IS NULL;"},
        // A column moved to another tag is taken over with its values; a
        // new tag may take the name that a renamed column gives up.
        {definition("d", "P", Kind::Default, {TEMP, {"1_2_0", "Run"}}),
         definition("d", "P", Kind::Default, {{"2_9_0", "Temp"}, {"1_2_0", "Run"}}), "", ""},
        {definition("d", "P", Kind::Default, {TEMP, {"1_2_0", "Run"}}),
         definition("d", "P", Kind::Default, {{"2_1_0", "Heat"}, {"2_9_0", "temp"}, {"1_2_0", "Run"}}), "",
         "ALTER TABLE \"DmP\" RENAME \"Temp\" TO \"Heat\";ALTER TABLE \"DmP\" ADD \"temp\" REAL NULL;"
         "UPDATE \"DmP\" SET \"temp\" = 0 WHERE \"temp\" IS NULL;"},
        // Two columns that swap their names go through names of their own.
        {definition("d", "P", Kind::Default, {TEMP, {"1_2_0", "Run"}}),
         definition("d", "P", Kind::Default, {{"2_1_0", "Run"}, {"1_2_0", "Temp"}}), "",
         R"(ALTER TABLE "DmP" RENAME "Temp" TO "renaming""0";ALTER TABLE "DmP" RENAME "Run" TO "renaming""1";)"
         R"(ALTER TABLE "DmP" RENAME "renaming""0" TO "Run";ALTER TABLE "DmP" RENAME "renaming""1" TO "Temp";)"},
    };
    for (auto const& golden : goldens) {
        SCOPED_TRACE(golden.header + std::string(golden.tags));
        // The changed definition comes first and the stored one second, as in the checker's own
        // calls.
        EXPECT_EQ(DmTableCreatorHelper::AlterHeaderTableStatement(golden.changed, golden.stored), golden.header);
        EXPECT_EQ(DmTableCreatorHelper::AlterUserDefinedColumnsStatement(golden.changed, golden.stored), golden.tags);
        // A folder for each case, since nearly the same table is created every time and must start
        // without the columns of the case before.
        OstrelIot::Testing::TempDirectory folder;
        auto const file = folder / "alter.db";
        runSqlite3(file, DmTableCreatorHelper::CompleteCreateTableStatement(
                             golden.stored, DmTableCreatorHelper::HeaderColumns(golden.stored)));
        // The ALTER texts name the table of the changed definition, so the rename has to run
        // before them. From NoHeader to Default the table is created as P, and the header text,
        // which speaks of DmP, would find no table without this step.
        if (DataManagementHelper::GetTableName(golden.stored, 0) !=
            DataManagementHelper::GetTableName(golden.changed, 0)) {
            runSqlite3(file, DmTableCreatorHelper::RenameTableStatement(golden.changed, golden.stored));
        }
        // The header text runs before the tag text, and an empty one is not handed to the tool.
        if (*golden.header) runSqlite3(file, golden.header);
        if (*golden.tags) runSqlite3(file, golden.tags);
    }
    // The header kind changes along with the name, so the prefix goes too: DmA becomes B, not DmB.
    auto const a = definition("d", "A", Kind::Default, {});
    auto const b = definition("d", "B", Kind::NoHeader, {});
    EXPECT_EQ(DmTableCreatorHelper::RenameTableStatement(b, a), R"(ALTER TABLE "DmA" RENAME TO "B")");
    OstrelIot::Testing::TempDirectory folder;
    runSqlite3(folder / "rename.db",
               DmTableCreatorHelper::CompleteCreateTableStatement(a, DmTableCreatorHelper::HeaderColumns(a)) + ";" +
                   DmTableCreatorHelper::RenameTableStatement(b, a));
    EXPECT_EQ(tableNames(folder / "rename.db"), Names{"B"});
}

// A table changed before a crash kept its definition from being stored with
// it (as older versions committed the two apart): the start finds the
// stored definition naming a table or a column that is no longer there. The
// change is not made again, which would fail at every start; the stored
// definition follows the table as it is, with one line, and the records
// stay reachable.
TEST(TableChecker, AChangeMadeWithoutItsStoredDefinitionIsFollowedNotMadeAgain) {
    // The same tag id as TEMP under another column name, which makes it a rename and not a new
    // tag.
    LoggedTag const heat{"2_1_0", "Heat"};
    struct Case {
        char const* what;
        DataManagementDefinition stored;
        DataManagementDefinition wanted;
        // SQL that brings the table to where the earlier change had left it, while the stored
        // definition still describes the state before.
        char const* madeAlready;
        char const* table;
        char const* column;
    };
    // In the last case only part of the wanted change is in the table: the rename is followed, but
    // the column Run is still missing and has to be added.
    std::vector<Case> const cases{
        {"the table renamed", definition("d", "A", Kind::Default, {TEMP}), definition("d", "B", Kind::Default, {TEMP}),
         "ALTER TABLE DmA RENAME TO DmB", "DmB", "Temp"},
        {"a column renamed", definition("d", "A", Kind::Default, {TEMP}), definition("d", "A", Kind::Default, {heat}),
         "ALTER TABLE DmA RENAME Temp TO Heat", "DmA", "Heat"},
        {"both", definition("d", "A", Kind::Default, {TEMP}), definition("d", "B", Kind::Default, {heat}),
         "ALTER TABLE DmA RENAME TO DmB; ALTER TABLE DmB RENAME Temp TO Heat", "DmB", "Heat"},
        {"the table renamed, a tag added after", definition("d", "A", Kind::Default, {TEMP}),
         definition("d", "B", Kind::Default, {TEMP, {"1_2_0", "Run"}}), "ALTER TABLE DmA RENAME TO DmB", "DmB",
         "Temp"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        RecordDatabase database;
        DmTableChecker::AdjustDataManagementDefinition(c.stored, std::nullopt, database.db);
        // Every stored definition here has the name A, so the row can go into DmA in each case. It
        // has to be written before madeAlready runs, which may rename the table or Temp.
        database.db.exec("INSERT INTO DmA (Temp) VALUES (1.5)");
        database.db.exec(c.madeAlready);
        OstrelIot::Testing::LogCapture log;

        // Taking the stored definition at its word would rename DmA or Temp once more, and SQLite
        // would refuse because they no longer exist.
        EXPECT_NO_THROW(DmTableChecker::AdjustDataManagementDefinition(c.wanted, c.stored, database.db));

        EXPECT_EQ(tableNames(database.file), Names{c.table});
        // The old value shows that the column was carried over. A column added anew would hold 0
        // in this row.
        EXPECT_EQ(runSqlite3(database.file, std::string("select \"") + c.column + "\" from " + c.table), "1.5");
        auto const columns = columnNames(database.file, c.table);
        // Covers tags beyond the one queried above, such as Run in the last case.
        for (auto const& tag : c.wanted.tags) {
            EXPECT_NE(std::find(columns.begin(), columns.end(), tag.dbColumName), columns.end()) << tag.dbColumName;
        }
        // The line names the wanted definition by its plain name, such as B, and the table by its
        // full name, such as DmB.
        EXPECT_TRUE(log.contains("data-management: The record table of dataManagement-definition '" + c.wanted.name +
                                 "' was changed without its stored definition (a change cut short); the definition "
                                 "follows the table '" +
                                 c.table + "' as it is"))
            << log.dump();
    }
}
