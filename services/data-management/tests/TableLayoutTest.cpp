/*
 * Checks the SQL that data-management tables are created and read with, both as exact text and by
 * running it against real SQLite databases. A definition (id, name, header kind, tags) is the
 * input throughout: the checker picks a table creator from its header kind, the helper builds the
 * CREATE and SELECT text from it, and the creator's Fetch turns a selected row back into typed
 * values. The later tests cover the naming rules and the errors for names, kinds and tag ids that
 * must be refused. Tests share only the constant layouts and tag list; each one that needs a
 * database makes its own.
 */
#include "DmTableChecker.hpp"
#include "DmTableCreatorHelper.hpp"
#include "RecordTableFixture.hpp"
#include "SqlIdentifier.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using namespace OstrelIot::DataManagement;
using namespace OstrelIot::DataManagement::Testing;

namespace {

// The first number of a tag id decides the column type, so this list covers three of them: 2 gives
// REAL, 1 gives INTEGER and 3 gives TEXT. The columns follow the order of this list, after the
// header columns.
std::vector<LoggedTag> const BATCH_TAGS{{"2_15_0", "Temp"}, {"1_3_0", "Run"}, {"3_4_0", "Label"}};

// One expected layout: the kind and tags go into a definition named "Batch", and the remaining
// fields are what must come out of it.
struct LayoutGolden {
    DataHeaderType kind;
    std::vector<LoggedTag> tags;
    // "Batch" with the prefix "Dm" for the kinds that have a header, and unchanged for NoHeader.
    char const* table;
    char const* creatorType;
    char const* create;
    // The SELECT built with neither id nor name, hence without a WHERE clause.
    char const* selectAll;
};

// The texts are compared character by character, including the " ,\n" between column clauses. A
// header column that is added, moved or retyped must be changed in both the CREATE and the SELECT
// of its kind, and for Default in the entry without tags too.
LayoutGolden const LAYOUTS[] = {
    {DataHeaderType::Default, BATCH_TAGS, "DmBatch", "DmDefaultTableCreator",
     "CREATE TABLE IF NOT EXISTS \"DmBatch\"(\n"
     "\"Id\" INTEGER PRIMARY KEY AUTOINCREMENT ,\n"
     "\"Name\" TEXT NULL ,\n"
     "\"CreatedOn\" DATETIME NULL ,\n"
     "\"CreatedBy\" TEXT NULL ,\n"
     "\"ChangedOn\" DATETIME NULL ,\n"
     "\"ChangedBy\" TEXT NULL ,\n"
     "\"Checksum\" BLOB NULL ,\n"
     "\"Temp\" REAL NULL ,\n"
     "\"Run\" INTEGER NULL ,\n"
     "\"Label\" TEXT NULL)",
     "SELECT \"Id\", \"Name\", \"CreatedOn\", \"CreatedBy\", \"ChangedOn\", \"ChangedBy\", \"Checksum\", \"Temp\", "
     "\"Run\", \"Label\" FROM \"DmBatch\""},
    {DataHeaderType::Order, BATCH_TAGS, "DmBatch", "DmOrderTableCreator",
     "CREATE TABLE IF NOT EXISTS \"DmBatch\"(\n"
     "\"Id\" INTEGER PRIMARY KEY AUTOINCREMENT ,\n"
     "\"Name\" TEXT NULL ,\n"
     "\"OrderId\" TEXT NULL ,\n"
     "\"Product\" TEXT NULL ,\n"
     "\"Customer\" TEXT NULL ,\n"
     "\"OrderMode\" INTEGER NULL ,\n"
     "\"SetAmount\" REAL NULL ,\n"
     "\"SetupTime\" DATETIME NULL ,\n"
     "\"SpecifiedStart\" DATETIME NULL ,\n"
     "\"ExpectedEnd\" DATETIME NULL ,\n"
     "\"RecipeId\" TEXT NULL ,\n"
     "\"Comment\" TEXT NULL ,\n"
     "\"ActualAmountGood\" REAL NULL ,\n"
     "\"ActualAmountBad\" REAL NULL ,\n"
     "\"OrderProgress\" REAL NULL ,\n"
     "\"OrderState\" INTEGER NULL ,\n"
     "\"OrderStart\" DATETIME NULL ,\n"
     "\"OrderEnd\" DATETIME NULL ,\n"
     "\"ActualOutput\" REAL NULL ,\n"
     "\"NominalOutput\" REAL NULL ,\n"
     "\"Checksum\" BLOB NULL ,\n"
     "\"Temp\" REAL NULL ,\n"
     "\"Run\" INTEGER NULL ,\n"
     "\"Label\" TEXT NULL)",
     "SELECT \"Id\", \"Name\", \"OrderId\", \"Product\", \"Customer\", \"OrderMode\", \"SetAmount\", \"SetupTime\", "
     "\"SpecifiedStart\", \"ExpectedEnd\", "
     "\"RecipeId\", \"Comment\", \"ActualAmountGood\", \"ActualAmountBad\", \"OrderProgress\", \"OrderState\", "
     "\"OrderStart\", \"OrderEnd\", "
     "\"ActualOutput\", \"NominalOutput\", \"Checksum\", \"Temp\", \"Run\", \"Label\" FROM \"DmBatch\""},
    {DataHeaderType::Recipe, BATCH_TAGS, "DmBatch", "DmRecipeTableCreator",
     "CREATE TABLE IF NOT EXISTS \"DmBatch\"(\n"
     "\"Id\" INTEGER PRIMARY KEY AUTOINCREMENT ,\n"
     "\"RecipeId\" INTEGER NULL ,\n"
     "\"ParentId\" INTEGER NULL ,\n"
     "\"Name\" TEXT NULL ,\n"
     "\"Version\" TEXT NULL ,\n"
     "\"RecipeStatus\" INTEGER NULL ,\n"
     "\"CreatedOn\" DATETIME NULL ,\n"
     "\"CreatedBy\" TEXT NULL ,\n"
     "\"ReleasedOn\" DATETIME NULL ,\n"
     "\"ReleasedBy\" TEXT NULL ,\n"
     "\"UsedOn\" DATETIME NULL ,\n"
     "\"UsedBy\" TEXT NULL ,\n"
     "\"LockedOn\" DATETIME NULL ,\n"
     "\"LockedBy\" TEXT NULL ,\n"
     "\"DeletedOn\" DATETIME NULL ,\n"
     "\"DeletedBy\" TEXT NULL ,\n"
     "\"Checksum\" BLOB NULL ,\n"
     "\"Temp\" REAL NULL ,\n"
     "\"Run\" INTEGER NULL ,\n"
     "\"Label\" TEXT NULL)",
     "SELECT \"Id\", \"RecipeId\", \"ParentId\", \"Name\", \"Version\", \"RecipeStatus\", \"CreatedOn\", "
     "\"CreatedBy\", \"ReleasedOn\", \"ReleasedBy\", "
     "\"UsedOn\", \"UsedBy\", \"LockedOn\", \"LockedBy\", \"DeletedOn\", \"DeletedBy\", \"Checksum\", \"Temp\", "
     "\"Run\", \"Label\" FROM \"DmBatch\""},
    {DataHeaderType::NoHeader, BATCH_TAGS, "Batch", "DmNoHeaderTableCreator",
     "CREATE TABLE IF NOT EXISTS \"Batch\"(\n"
     "\"Id\" INTEGER PRIMARY KEY AUTOINCREMENT ,\n"
     "\"Temp\" REAL NULL ,\n"
     "\"Run\" INTEGER NULL ,\n"
     "\"Label\" TEXT NULL)",
     "SELECT \"Id\", \"Temp\", \"Run\", \"Label\" FROM \"Batch\""},
    // Without tags the last header clause meets the closing parenthesis.
    {DataHeaderType::Default,
     {},
     "DmBatch",
     "DmDefaultTableCreator",
     "CREATE TABLE IF NOT EXISTS \"DmBatch\"(\n"
     "\"Id\" INTEGER PRIMARY KEY AUTOINCREMENT ,\n"
     "\"Name\" TEXT NULL ,\n"
     "\"CreatedOn\" DATETIME NULL ,\n"
     "\"CreatedBy\" TEXT NULL ,\n"
     "\"ChangedOn\" DATETIME NULL ,\n"
     "\"ChangedBy\" TEXT NULL ,\n"
     "\"Checksum\" BLOB NULL)",
     "SELECT \"Id\", \"Name\", \"CreatedOn\", \"CreatedBy\", \"ChangedOn\", \"ChangedBy\", \"Checksum\" FROM "
     "\"DmBatch\""},
    {DataHeaderType::NoHeader,
     {},
     "Batch",
     "DmNoHeaderTableCreator",
     "CREATE TABLE IF NOT EXISTS \"Batch\"(\n"
     "\"Id\" INTEGER PRIMARY KEY AUTOINCREMENT)",
     "SELECT \"Id\" FROM \"Batch\""},
};

}  // namespace

// Takes each layout through the whole chain: creator choice, table name, both statements, then the
// columns SQLite really made. The text comparison alone would not show that SQLite accepts the
// statement.
TEST(TableLayout, CreateAndSelectOfEveryHeaderKindRunInSqlite3) {
    for (auto const& golden : LAYOUTS) {
        auto const d = definition("d1", "Batch", golden.kind, golden.tags);
        // The layouts share one set of assertions, so the CREATE text is attached to a failure to
        // tell which entry it came from.
        SCOPED_TRACE(golden.create);
        auto const creator = DmTableChecker::GetTableCreatorImplementation(d);
        EXPECT_EQ(creator->type(), golden.creatorType);
        EXPECT_EQ(DataManagementHelper::GetTableName(d, 0), golden.table);
        EXPECT_EQ(DmTableCreatorHelper::CompleteCreateTableStatement(d, creator->HeaderColumns()), golden.create);
        EXPECT_EQ(DmTableCreatorHelper::SelectStatement(d, std::nullopt, std::nullopt), golden.selectAll);

        // The statements run in the sqlite3 tool, and the table it made has
        // exactly the columns of the layout.
        OstrelIot::Testing::TempDirectory folder;
        // The folder, and with it the database, is new for each layout. Several layouts use the
        // table "DmBatch", and with IF NOT EXISTS a shared file would silently keep the first
        // one's columns.
        auto const file = folder / "layout.db";
        runSqlite3(file, golden.create);
        runSqlite3(file, golden.selectAll);
        std::vector<std::string> expected;
        for (auto const& column : DmTableCreatorHelper::AllColumns(d)) expected.push_back(column.name);
        // Comparing the vectors checks the order of the columns as well as their names.
        EXPECT_EQ(columnNames(file, golden.table), expected);
        EXPECT_EQ(creator->headerColumnNames().size(), creator->HeaderColumns().size());
    }
}

TEST(TableLayout, SelectByIdOrNameBindsTheValueAndReadsAsDocumented) {
    RecordDatabase database;
    auto const d = definition("d1", "Batch", DataHeaderType::Default, {{"2_15_0", "Temp"}});
    auto const prefix = std::string(
        "SELECT \"Id\", \"Name\", \"CreatedOn\", \"CreatedBy\", \"ChangedOn\", \"ChangedBy\", \"Checksum\", \"Temp\" "
        "FROM \"DmBatch\"");
    // SQLite compiles a statement against the existing schema, so the table must be there before
    // PrepareSelect is called.
    database.db.exec(DmTableCreatorHelper::CompleteCreateTableStatement(d, DmTableCreatorHelper::HeaderColumns(d)));

    struct Case {
        std::optional<std::int32_t> id;
        std::optional<std::string> name;
        // The statement's text once the bound values have been put in place of its parameters.
        std::string expanded;
    };
    Case const cases[] = {
        {7, std::nullopt, prefix + " WHERE Id = 7"},
        {std::nullopt, "abc", prefix + " WHERE Name = 'abc'"},
        // The id takes precedence over the name.
        {7, "abc", prefix + " WHERE Id = 7"},
        {std::nullopt, std::nullopt, prefix},
    };
    for (auto const& c : cases) {
        auto statement = DmTableCreatorHelper::PrepareSelect(d, c.id, c.name, database.db);
        // SQLite writes a bound integer bare and a bound text in single quotes, so 7 shows up as 7
        // and abc as 'abc'.
        EXPECT_EQ(statement.getExpandedSQL(), c.expanded);
        // The table holds no rows: this run is about the statement being accepted, not about a
        // result.
        runSqlite3(database.file, c.expanded);
    }
}

// Part 0 has no suffix, while part 2 of "Line1" becomes "DmLine1_part2". The prefix depends on the
// kind, so the same name gives "Line1" for NoHeader and "DmLine1" for Order.
TEST(TableLayout, TableNames) {
    EXPECT_EQ(DataManagementHelper::GetTableName(definition("", "Line1", DataHeaderType::NoHeader, {}), 0), "Line1");
    EXPECT_EQ(DataManagementHelper::GetTableName(definition("", "Line1", DataHeaderType::Order, {}), 0), "DmLine1");
    EXPECT_EQ(DataManagementHelper::GetTableName(definition("", "Line1", DataHeaderType::Recipe, {}), 2),
              "DmLine1_part2");
}

// Puts one row into each of three tables with plain SQL and reads it back through the definition,
// so that what Fetch returns depends on the declared column types and not on a matching write
// path.
TEST(TableLayout, FetchReadsHeaderAndTagColumnsByType) {
    RecordDatabase database;
    auto const order = definition("o", "Job", DataHeaderType::Order, {{"1_3_0", "Run"}});
    auto const recipe = definition("r", "Mix", DataHeaderType::Recipe, {{"2_15_0", "Temp"}, {"1_5_0", "Active"}});
    auto const plain = definition("n", "Raw", DataHeaderType::NoHeader, {{"2_15_0", "Temp"}});
    for (auto const* d : {&order, &recipe, &plain}) {
        database.db.exec(
            DmTableCreatorHelper::CompleteCreateTableStatement(*d, DmTableCreatorHelper::HeaderColumns(*d)));
    }
    // The same table read through a definition whose Boolean tag column is
    // named like the header column "Comment".
    auto orderWithComment = order;
    // Added to a copy, and only after the tables were made: a CREATE naming "Comment" twice would
    // be refused by SQLite as a duplicate column.
    orderWithComment.tags.push_back({"1_9_0", "Comment"});
    // Order: a tag column named like a header column gives the tag's value;
    // "RecipeId" is a text; a date that does not parse reads as 0.
    database.db.exec(
        "INSERT INTO DmJob (Name, RecipeId, OrderMode, SetAmount, SetupTime, OrderStart, Run) VALUES "
        "('j1', 'R-7', 3, 2.5, '2023-05-04T10:20:30.250', 'soon', 2)");
    // The header column is a TEXT, so the character 1 is stored. It reads as the text "1" through
    // the order definition and as true through the one with the Boolean tag.
    database.db.exec("UPDATE DmJob SET Comment = '1'");
    // Recipe: "RecipeId" is a number; a NULL column gives no value; 0 is false.
    database.db.exec("INSERT INTO DmMix (RecipeId, Name, Temp, Active) VALUES (42, 'm1', NULL, 0)");
    // A row whose Id is NULL cannot exist; a NoHeader row has Id and tags only.
    database.db.exec("INSERT INTO Raw (Temp) VALUES (-1.25)");

    // Selects without id or name, which is enough because each table has a single row. Fetch reads
    // the row the statement stands on, so the step has to come first.
    auto fetchOne = [&](DataManagementDefinition const& d) {
        auto statement = DmTableCreatorHelper::PrepareSelect(d, std::nullopt, std::nullopt, database.db);
        EXPECT_TRUE(statement.executeStep());
        return DmTableChecker::GetTableCreatorImplementation(d)->Fetch(statement, d);
    };
    auto const job = fetchOne(order);
    EXPECT_EQ(job.dmId, "o");
    // The first row of an AUTOINCREMENT table gets 1. The id is returned both as this field and,
    // as a floating-point number, among the values.
    EXPECT_EQ(job.id, 1);
    EXPECT_EQ(job.values.at("Id"), TagValue(1.0));
    EXPECT_EQ(job.values.at("RecipeId"), TagValue("R-7"));
    EXPECT_EQ(job.values.at("OrderMode"), TagValue(3.0));
    EXPECT_EQ(job.values.at("SetAmount"), TagValue(2.5));
    // Milliseconds since 1970 with the text taken as UTC: 10:20:30 on that day is second
    // 1683195630, and the fraction .250 adds 250 ms.
    EXPECT_EQ(job.values.at("SetupTime"), TagValue(1683195630250.0));
    // The unparsable text "soon" still yields an entry, unlike a NULL column, which yields none.
    EXPECT_EQ(job.values.at("OrderStart"), TagValue(0.0));
    // The stored number is 2: for a Boolean tag a value other than 0 counts as true here, not just
    // 1.
    EXPECT_EQ(job.values.at("Run"), TagValue(true));
    EXPECT_EQ(job.values.at("Comment"), TagValue("1"));
    EXPECT_FALSE(job.values.contains("Customer"));
    EXPECT_EQ(fetchOne(orderWithComment).values.at("Comment"), TagValue(true));

    auto const mix = fetchOne(recipe);
    // The same column name is a text in an Order table and a number in a Recipe table, so the type
    // must come from the header kind and not from the name.
    EXPECT_EQ(mix.values.at("RecipeId"), TagValue(42.0));
    EXPECT_EQ(mix.values.at("Active"), TagValue(false));
    EXPECT_FALSE(mix.values.contains("Temp"));

    auto const raw = fetchOne(plain);
    // Compares the whole map, so an unexpected extra key fails here, which the single lookups
    // above would not notice.
    EXPECT_EQ(raw.values, (Record{{"Id", 1.0}, {"Temp", -1.25}}));
}

TEST(TableLayout, NamesAreWhatSqliteTakesQuotedAndNothingThatBreaksTheQuotes) {
    struct Case {
        char const* name;
        // Whether the name may be used for a column.
        bool column;
        // Whether it may be used for a table. This is stricter: SQLite reserves the prefix
        // "sqlite_" for its own tables, in either case, yet allows it for a column.
        bool table;
    };
    Case const cases[] = {
        {"Temp", true, true},
        {"Größe", true, true},
        {"Geschwindigkeit_ü", true, true},
        {"温度", true, true},
        {"Order", true, true},
        {"Select", true, true},
        {"a b", true, true},
        {"x'y", true, true},
        {"1abc", true, true},
        {"Dm; DROP TABLE x", true, true},
        {"sqlite_x", true, false},
        {"SQLITE_master", true, false},
        {"", false, false},
        {"Temp\"", false, false},
        {"a\"; DROP TABLE x; --", false, false},
        {"line\nbreak", false, false},
        {"tab\tbed", false, false},
        {"\x7f", false, false},
        {"bad \xff UTF-8", false, false},
        {"cut \xc3", false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(isSqlName(c.name), c.column) << c.name;
        EXPECT_EQ(isSqlTableName(c.name), c.table) << c.name;
    }
    // Kept out of the table above because its names are C strings, which would end at the zero
    // byte and test only "zero". The explicit length 9 covers four characters, the zero byte and
    // four more.
    EXPECT_EQ(isSqlName(std::string_view("zero\0byte", 9)), false);
    // Statement builders refuse such a name before any text reaches SQL.
    auto const bad = definition("d", "\"; DROP TABLE x", DataHeaderType::Default, {});
    EXPECT_THROW(DmTableCreatorHelper::SelectStatement(bad, 1, std::nullopt), InvalidIdentifier);
    // Here the table name is fine and the quote sits in a tag's name, which becomes a column name.
    auto const badColumn = definition("d", "Batch", DataHeaderType::Default, {{"2_1_0", "a\") ; DROP TABLE x; --"}});
    EXPECT_THROW(
        DmTableCreatorHelper::CompleteCreateTableStatement(badColumn, DmTableCreatorHelper::HeaderColumns(badColumn)),
        InvalidIdentifier);
}

TEST(TableLayout, IllegalKindsAndTagIdsFailWithTheirMessages) {
    // Passes only if the call throws and the text matches exactly. The expected message is a
    // std::string so that the comparison is by content; two C strings would be compared by
    // address.
    auto const expectMessage = [](auto&& call, std::string const& message) {
        try {
            call();
            ADD_FAILURE() << "no failure, expected " << message;
        } catch (std::exception const& error) {
            EXPECT_EQ(error.what(), message);
        }
    };
    // A value that matches none of the header kinds. Its number appears in the message, and both
    // the choice of a creator and the list of header columns must report it alike.
    auto const illegal = definition("d", "Batch", static_cast<DataHeaderType>(9), {});
    expectMessage([&] { DmTableChecker::GetTableCreatorImplementation(illegal); }, "Illegal headerType 9");
    expectMessage([&] { DmTableCreatorHelper::HeaderColumns(illegal); }, "Illegal headerType 9");
    // The header kind is valid here, so the failure comes from the tag id alone, and the message
    // quotes that id in full.
    auto const badTag = definition("d", "Batch", DataHeaderType::Default, {{"7_1_0", "Temp"}});
    expectMessage([&] { DmTableCreatorHelper::AllColumns(badTag); }, "Not a valid TagId: 7_1_0");
}
