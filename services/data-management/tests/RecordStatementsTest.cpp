/*
 * Checks the layer beneath the record helpers: the SQL texts built from a definition, the checksum
 * over a stored row, the text forms of values and dates, and reading rows back by column type.
 * Tables are created straight from the generated CREATE statement, without the table checker. Many
 * results are checked from outside, with the sqlite3 and sha256sum tools, so an error shared by
 * the writing and the reading code would still show. The last test covers updates that throw or
 * are merely logged.
 */
#include "DmRecordHelperHelper.hpp"
#include "DmTableCreatorHelper.hpp"
#include "RecordTableFixture.hpp"

#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace OstrelIot;
using namespace OstrelIot::DataManagement;
using namespace OstrelIot::DataManagement::Testing;
using OstrelIot::Testing::runCommand;
using OstrelIot::Testing::shellQuote;

namespace {

using Kind = DataHeaderType;

// A definition with a full default header and two number columns; the flag turns the checksum on
// or off.
DataManagementDefinition batch(bool checksum) {
    return definition("b", "Batch", Kind::Default, {{"2_1_0", "Temp"}, {"2_2_0", "Speed"}}, checksum);
}

// The table is built from the header columns and tags of the same d that the statements are later
// built from. A different definition here would make column names disagree.
void createTable(DataManagementDefinition const& d, SQLite::Database& db) {
    db.exec(DmTableCreatorHelper::CompleteCreateTableStatement(d, DmTableCreatorHelper::HeaderColumns(d)));
}

// printf '%s' passes the text on without a line break and without reading % signs or backslashes
// in it, since one extra byte would change the hash. sha256sum prints a file name after the hash,
// so just the 64 hex digits are kept.
std::string sha256sum(std::string const& text) {
    auto const result = runCommand("printf '%s' " + shellQuote(text) + " | sha256sum");
    EXPECT_EQ(result.exitCode, 0) << "sha256sum is missing";
    return result.output.substr(0, 64);
}

}  // namespace

TEST(RecordStatements, TextsRunInSqlite3) {
    // The four expected texts for one definition. The second definition has no header and asks for
    // a checksum, yet its texts name no checksum column.
    struct Golden {
        DataManagementDefinition definition;
        char const* select;
        char const* insert;
        char const* update;
        char const* remove;
    };
    // INSERT and UPDATE never write the checksum, with the definition's
    // checksum on or off: it is taken over the row once stored and written
    // by a statement of its own.
    Golden const goldens[] = {
        {batch(true),
         R"(SELECT "Id", "Name", "CreatedOn", "CreatedBy", "ChangedOn", "ChangedBy", "Checksum", "Temp", "Speed" )"
         R"(FROM "DmBatch" WHERE Id = ?)",
         R"(INSERT INTO "DmBatch" ("Name", "CreatedOn", "CreatedBy", "ChangedOn", "ChangedBy", "Temp", "Speed") )"
         R"(VALUES (?, ?, ?, ?, ?, ?, ?))",
         R"(UPDATE "DmBatch" SET "Name" = ?, "CreatedOn" = ?, "CreatedBy" = ?, "ChangedOn" = ?, "ChangedBy" = ?, )"
         R"("Temp" = ?, "Speed" = ? WHERE Id = ?)",
         R"(DELETE FROM "DmBatch" WHERE Id = ?;)"},
        {definition("n", "Raw", Kind::NoHeader, {{"1_1_0", "Run"}}, true),
         R"(SELECT "Id", "Run" FROM "Raw" WHERE Id = ?)", R"(INSERT INTO "Raw" ("Run") VALUES (?))",
         R"(UPDATE "Raw" SET "Run" = ? WHERE Id = ?)", R"(DELETE FROM "Raw" WHERE Id = ?;)"},
    };
    for (auto const& golden : goldens) {
        SCOPED_TRACE(golden.insert);
        auto const& d = golden.definition;
        EXPECT_EQ(DmRecordHelperHelper::CreateSelectStatement(d), golden.select);
        EXPECT_EQ(DmRecordHelperHelper::CreateInsertStatement(d), golden.insert);
        EXPECT_EQ(DmRecordHelperHelper::CreateUpdateStatement(d), golden.update);
        EXPECT_EQ(DmRecordHelperHelper::CreateDeleteStatement(d), golden.remove);
        // Switching the flag off must leave both texts as they are, so a caller can bind the same
        // parameters in the same order either way.
        auto withoutChecksum = d;
        withoutChecksum.checksum = false;
        EXPECT_EQ(DmRecordHelperHelper::CreateInsertStatement(withoutChecksum), golden.insert);
        EXPECT_EQ(DmRecordHelperHelper::CreateUpdateStatement(withoutChecksum), golden.update);
        OstrelIot::Testing::TempDirectory folder;
        auto const file = folder / "rows.db";
        runSqlite3(file, DmTableCreatorHelper::CompleteCreateTableStatement(d, DmTableCreatorHelper::HeaderColumns(d)));
        // The tool binds nothing, and SQLite treats an unbound parameter as NULL. The insert
        // therefore stores a row of NULLs, while WHERE Id = NULL matches no row. What this proves
        // is that SQLite accepts the texts and knows their tables and columns.
        for (char const* sql : {golden.insert, golden.select, golden.update, golden.remove}) runSqlite3(file, sql);
    }
    // An edit writes its changed columns only; the checksum has its own.
    EXPECT_EQ(DmRecordHelperHelper::CreateUpdateStatement(batch(true), {"ChangedOn", "Temp"}),
              R"(UPDATE "DmBatch" SET "ChangedOn" = ?, "Temp" = ? WHERE Id = ?)");
    // A single column is written here, so storing the sum leaves the values it was taken over
    // untouched.
    EXPECT_EQ(DmRecordHelperHelper::CreateChecksumStatement(batch(true)),
              R"(UPDATE "DmBatch" SET "Checksum" = ? WHERE Id = ?)");
    // The row id is a parameter; bound, the texts read as written out.
    RecordDatabase database;
    createTable(batch(true), database.db);
    SQLite::Statement remove(database.db, DmRecordHelperHelper::CreateDeleteStatement(batch(true)));
    // SQLite counts parameters from 1, and the row id is the only one in a delete. In an update it
    // comes last, after the column values.
    remove.bind(1, 7);
    EXPECT_EQ(remove.getExpandedSQL(), "DELETE FROM \"DmBatch\" WHERE Id = 7;");
}

// Two text forms are in play. CreateRowValuesString works on a record in memory, where a bool
// reads "true"; the stored checksum is taken over the texts of the row in SQLite, where the same
// bool reads "1" and the Id takes part.
TEST(RecordStatements, ChecksumIsTheSha256OfTheStoredTexts) {
    RecordDatabase database;
    auto const d =
        definition("b", "Batch", Kind::Default, {{"2_1_0", "Temp"}, {"1_2_0", "Run"}, {"3_3_0", "Label"}}, true);
    createTable(d, database.db);
    // Value texts in byte order of the names, no separators, without the
    // checksum entry and entries without a value.
    Record const record{{"Checksum", "ignored"}, {"Empty", TagValue{}}, {"Label", "x y"},
                        {"Name", "abc"},         {"Run", true},         {"Temp", 1.5}};
    // The pieces are "x y" from Label, "abc" from Name, "true" from Run and "1.5" from Temp.
    EXPECT_EQ(DmRecordHelperHelper::CreateRowValuesString(record), "x yabctrue1.5");
    // Stored, the row is Id 1, Label "x y", Name "abc", Run 1 and Temp 1.5;
    // the NULL columns and Checksum are left out.
    auto const id = DmRecordHelperHelper::DmCreateRecord(d, record, database.db);
    EXPECT_EQ(runSqlite3(database.file, "select Checksum from DmBatch where Id = " + std::to_string(id)),
              sha256sum("1x yabc11.5"));

    // This record still carries the old checksum. The new sum must leave it out, or it would
    // depend on the sum before it.
    auto stored = DmRecordHelperHelper::StoredValues(d, id, database.db);
    stored.at("Temp") = 1234567.0;
    DmRecordHelperHelper::DmUpdateRecord(d, id, stored, database.db);
    // The pieces are now "1", "x y", "abc", "1" and "1234567.0". The last is SQLite's text for the
    // number; CreateRowValuesString would give "1.23457e+06", so the two forms must not be
    // swapped.
    EXPECT_EQ(runSqlite3(database.file, "select Checksum from DmBatch"), sha256sum("1x yabc11234567.0"));
}

TEST(RecordStatements, ValueTextsAndDateTexts) {
    struct Text {
        TagValue value;
        char const* text;
    };
    // Numbers take the form of a C++ stream with its default six significant digits: 123456 still
    // fits, while 1234567 is rounded to 1.23457e+06. Digits beyond the sixth are lost in this
    // form.
    Text const texts[] = {
        {1.5, "1.5"},     {3.0, "3"}, {123456.0, "123456"}, {1234567.0, "1.23457e+06"}, {0.00001, "1e-05"},
        {false, "false"}, {"", ""}};
    for (auto const& t : texts) {
        EXPECT_EQ(DmRecordHelperHelper::CreateRowValuesString({{"v", t.value}}), t.text);
    }
    // In byte order capitals come before small letters, so the order is Name, On, Temp, name,
    // whatever the order in which the entries were given.
    EXPECT_EQ(DmRecordHelperHelper::CreateRowValuesString({{"Temp", 1.0}, {"name", "n"}, {"On", true}, {"Name", "N"}}),
              "Ntrue1n");

    // One entry for each way the conversion can go: numbers at, after and before the epoch, and a
    // text, a bool and an empty value that it must leave alone.
    Record dates{{"Zero", 0.0},  {"Late", 1683195630250.9}, {"Before", -1.0}, {"Text", "2020"},
                 {"Flag", true}, {"None", TagValue{}}};
    DmRecordHelperHelper::ConvertDateTimeValuesToString(dates,
                                                        {"Zero", "Late", "Before", "Text", "Flag", "None", "Missing"});
    // Late loses its .9 because fractions of a millisecond are dropped. Before is one millisecond
    // ahead of the epoch and so falls in the last second of 1969.
    EXPECT_EQ(dates, (Record{{"Zero", "1970-01-01T00:00:00.000"},
                             {"Late", "2023-05-04T10:20:30.250"},
                             {"Before", "1969-12-31T23:59:59.999"},
                             {"Text", "2020"},
                             {"Flag", true},
                             {"None", TagValue{}}}));
    // A listed name that the record lacks is skipped, not added as an empty entry.
    EXPECT_FALSE(dates.contains("Missing"));
}

TEST(RecordStatements, RowsReadBackByColumnType) {
    RecordDatabase database;
    auto const d = definition("r", "Mix", Kind::Recipe, {{"1_1_0", "Run"}, {"2_2_0", "Temp"}, {"3_3_0", "Label"}});
    createTable(d, database.db);
    // A record short of columns stores NULL in them.
    auto const id = DmRecordHelperHelper::DmCreateRecord(d, {{"Name", "m"}, {"Run", true}}, database.db);
    // This layer fills in no defaults: Temp and Label are NULL here, whereas a create through a
    // record helper stores 0 or an empty text in such tag columns.
    EXPECT_EQ(runSqlite3(database.file, "select Run, Temp is null, Label is null from DmMix"), "1|1|1");

    struct Read {
        char const* sql;
        char const* column;
        TagValue value;
    };
    // SQLite has no bool type, so a bool column can hold any number. Of these, 2 reads as true,
    // while 0 and -1 read as false: a value must be above zero to count as true.
    Read const reads[] = {
        {"Run = 2", "Run", true},
        {"Run = -1", "Run", false},
        {"Run = 0", "Run", false},
        {"RecipeStatus = 16", "RecipeStatus", 16.0},
        {"Temp = 2.5", "Temp", 2.5},
        {"Label = 'a'", "Label", "a"},
        {"CreatedOn = '2020-01-01T00:00:00.000'", "CreatedOn", "2020-01-01T00:00:00.000"},
    };
    for (auto const& r : reads) {
        // No WHERE is needed, because the table holds a single row. The changes pile up from case
        // to case, and each case looks at the column it has just set.
        database.db.exec(std::string("UPDATE DmMix SET ") + r.sql);
        auto const stored = DmRecordHelperHelper::StoredValues(d, id, database.db);
        EXPECT_EQ(stored.at(r.column), r.value) << r.sql;
        EXPECT_TRUE(stored.at(r.column).hasValue) << r.sql;
    }
    auto const stored = DmRecordHelperHelper::StoredValues(d, id, database.db);
    // NULL columns are present in the record as entries without a value. Callers can use at() on
    // any column of the definition, as the next line does with Version.
    EXPECT_EQ(stored.size(), DmTableCreatorHelper::AllColumns(d).size());
    EXPECT_FALSE(stored.at("Version").hasValue);
    EXPECT_TRUE(DmRecordHelperHelper::StoredValues(d, id + 1, database.db).empty());
}

TEST(RecordStatements, UpdatesThatCannotWrite) {
    RecordDatabase database;
    auto const d = batch(true);
    createTable(d, database.db);
    auto const id = DmRecordHelperHelper::DmCreateRecord(d, {{"Name", "a"}, {"Temp", 1.0}}, database.db);

    // A record without every column fails before anything is written.
    auto partial = DmRecordHelperHelper::StoredValues(d, id, database.db);
    // Speed was NULL but still had its entry; an entry without a value is accepted, an absent one
    // is not. Temp is set to 9.0 as well, so that a partly done write would show in the table.
    partial.erase("Speed");
    partial.at("Temp") = 9.0;
    EXPECT_THROW(DmRecordHelperHelper::DmUpdateRecord(d, id, partial, database.db), std::out_of_range);
    EXPECT_EQ(runSqlite3(database.file, "select Temp from DmBatch"), "1.0");

    // An id without row is only logged.
    OstrelIot::Testing::LogCapture log;
    // The record must be complete, or the update would throw for an absent column before it could
    // find that no row has id 99. The caller gets no exception in that case, unlike with the
    // update of a record helper.
    auto whole = DmRecordHelperHelper::StoredValues(d, id, database.db);
    DmRecordHelperHelper::DmUpdateRecord(d, 99, whole, database.db);
    EXPECT_TRUE(log.containsExactly("data-management: DmUpdateRecord failed for updating id#99 at '" +
                                    DmRecordHelperHelper::CreateUpdateStatement(d) + "'! "))
        << log.dump();

    // These column types have no default value, and the exception names the type it was given.
    for (auto const* type : {"datetime", "binary", "Float"}) {
        try {
            DmRecordHelperHelper::DefaultValue({"C", type, 0});
            ADD_FAILURE() << type;
        } catch (std::logic_error const& error) {
            EXPECT_EQ(error.what(), std::string("Illegal column type ") + type);
        }
    }
}
