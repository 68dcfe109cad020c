/*
 * Checks the SQL text that DbDialect produces against a table of exact expected strings, one row
 * per dialect number from 0 to 10. The first test runs each row through the quoting, column and
 * ALTER functions, reaching the typed column functions both directly and through the type word.
 * The other two cover what the table cannot hold: primary keys, which a single dialect accepts,
 * and the error messages for an unknown dialect or type word. The numbers are cast straight to
 * SqlDialects, so the enum's numeric values are fixed by these tests too.
 */
#include "DbDialect.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace OstrelIot::DataManagement;

namespace {

struct DialectGolden {
    // Cast to SqlDialects by the first test. Adding a dialect means a new row here, a higher loop
    // limit in the primary key test and a new out-of-range value in the failure test.
    int dialect;
    // Quoting pattern with {} where the name goes: "[{}]" turns C into [C], while a bare "{}"
    // leaves it unquoted.
    char const* identifier;
    char const* boolClause;
    char const* intClause;
    char const* floatClause;
    char const* datetimeClause;
    char const* stringClause;
    char const* binaryClause;
    // Compared exactly, including the trailing space. Dialect 8 also puts a schema in front,
    // giving [dbo].[T] for T.
    char const* alterPrefix;
};

// Column "C" of every type and the ALTER prefix of table "T" in every dialect.
DialectGolden const GOLDEN[] = {
    {0, "[{}]", "[C] BIT NULL", "[C] INTEGER NULL", "[C] FLOAT NULL", "[C] DATETIME NULL", "[C] TEXT NULL",
     "[C] BLOB NULL", "ALTER TABLE [T] "},
    {1, "[{}]", "[C] BIT NULL", "[C] INT NULL", "[C] FLOAT NULL", "[C] DATETIME NULL", "[C] TEXT NULL", "[C] BLOB NULL",
     ""},
    {2, "{}", "C Logical NULL", "C INT NULL", "C FLOAT NULL", "C DATETIME NULL", "C TEXT NULL", "C BLOB NULL",
     "ALTER TABLE T "},
    {3, "`{}`", "`C` BIT NULL", "`C` INTEGER NULL", "`C` FLOAT NULL", "`C` DATETIME NULL", "`C` TEXT NULL",
     "`C` BLOB NULL", "ALTER TABLE `T` "},
    {4, "`{}`", "`C` BIT NULL", "`C` INTEGER NULL", "`C` FLOAT NULL", "`C` DATETIME NULL", "`C` TEXT NULL",
     "`C` BLOB NULL", "ALTER TABLE `T` "},
    {5, "{}", "C Number(1, 0) NULL", "C INTEGER NULL", "C FLOAT NULL", "C DATE NULL", "C TEXT NULL", "C BLOB NULL",
     "ALTER TABLE T "},
    {6, "{}", "C BOOLEAN NULL", "C INTEGER NULL", "C FLOAT NULL", "C TIMESTAMP NULL", "C TEXT NULL", "C BLOB NULL",
     "ALTER TABLE T "},
    {7, "{}", "C INTEGER NULL", "C INTEGER NULL", "C REAL NULL", "C DATETIME NULL", "C TEXT NULL", "C BLOB NULL",
     "ALTER TABLE T "},
    {8, "[{}]", "[C] [bit] NULL", "[C] [int] NULL", "[C] [float] NULL", "[C] [datetime] NULL", "[C] TEXT NULL",
     "[C] BLOB NULL", "ALTER TABLE [dbo].[T] "},
    {9, "\"{}\"", "\"C\" BIT NULL", "\"C\" INTEGER NULL", "\"C\" FLOAT NULL", "\"C\" DATETIME NULL", "\"C\" TEXT NULL",
     "\"C\" BLOB NULL", "ALTER TABLE \"T\" "},
    {10, "[{}]", "[C] BIT NULL", "[C] INT NULL", "[C] FLOAT NULL", "[C] DATETIME NULL", "[C] TEXT NULL",
     "[C] BLOB NULL", ""},
};

}  // namespace

TEST(DbDialect, ClausesAndPrefixesOfEveryDialect) {
    for (auto const& golden : GOLDEN) {
        // All rows fail on the same source lines, so the trace is what tells which dialect broke.
        SCOPED_TRACE("dialect " + std::to_string(golden.dialect));
        auto const dialect = static_cast<SqlDialects>(golden.dialect);
        EXPECT_EQ(DbDialect::Bracket(dialect), golden.identifier);
        EXPECT_EQ(DbDialect::CreateBoolColumnStatement("C", dialect), golden.boolClause);
        EXPECT_EQ(DbDialect::CreateIntColumnStatement("C", dialect), golden.intClause);
        EXPECT_EQ(DbDialect::CreateFloatColumnStatement("C", dialect), golden.floatClause);
        EXPECT_EQ(DbDialect::CreateDatetimeColumnStatement("C", dialect), golden.datetimeClause);
        // By type word, whatever the declared length.
        for (int length : {0, 16, 255}) {
            // The expected clause stays the same for lengths 0, 16 and 255, so a string column is
            // TEXT without a size.
            EXPECT_EQ(DbDialect::CreateColumnStatement("C", "bool", length, dialect), golden.boolClause);
            EXPECT_EQ(DbDialect::CreateColumnStatement("C", "integer", length, dialect), golden.intClause);
            EXPECT_EQ(DbDialect::CreateColumnStatement("C", "float", length, dialect), golden.floatClause);
            EXPECT_EQ(DbDialect::CreateColumnStatement("C", "datetime", length, dialect), golden.datetimeClause);
            EXPECT_EQ(DbDialect::CreateColumnStatement("C", "string", length, dialect), golden.stringClause);
            EXPECT_EQ(DbDialect::CreateColumnStatement("C", "binary", length, dialect), golden.binaryClause);
        }
        EXPECT_EQ(DbDialect::GetAlterTableStatement("T", dialect), golden.alterPrefix);
    }
}

TEST(DbDialect, PrimaryKeyOnlyInSQLite) {
    EXPECT_EQ(DbDialect::CreatePrimaryKeyStatement("Id", SqlDialects::SQLite), "Id INTEGER PRIMARY KEY AUTOINCREMENT");
    for (int dialect = 0; dialect <= 10; ++dialect) {
        // Skips SQLite, whose value must be 7: with another value the loop would reach it and
        // report a missing exception.
        if (dialect == 7) continue;
        EXPECT_THROW(DbDialect::CreatePrimaryKeyStatement("Id", static_cast<SqlDialects>(dialect)), std::logic_error)
            << "dialect " << dialect;
    }
}

TEST(DbDialect, UnknownDialectsAndTypeWordsFail) {
    // Requires a std::logic_error, or a type derived from it, with exactly this text. Any other
    // exception escapes the helper and fails the test.
    auto const expectMessage = [](auto&& call, std::string const& message) {
        try {
            call();
            ADD_FAILURE() << "no failure, expected " << message;
        } catch (std::logic_error const& error) {
            EXPECT_EQ(error.what(), message);
        }
    };
    // One past the last row of the table.
    auto const beyond = static_cast<SqlDialects>(11);
    expectMessage([&] { DbDialect::Bracket(beyond); }, "Bracket: unexpected SqlDialect");
    // The message names Bracket although another function was called, so an unknown dialect has to
    // be reported by the quoting step.
    expectMessage([&] { DbDialect::CreateFloatColumnStatement("C", beyond); }, "Bracket: unexpected SqlDialect");
    expectMessage([&] { DbDialect::CreateColumnStatement("C", "float", 0, beyond); }, "Bracket: unexpected SqlDialect");
    expectMessage([&] { DbDialect::GetAlterTableStatement("T", beyond); }, "Bracket: unexpected SqlDialect");
    // Unlike dialects 0 to 10 without SQLite, where any std::logic_error will do, an unknown
    // dialect must give the Bracket message here.
    expectMessage([&] { DbDialect::CreatePrimaryKeyStatement("Id", beyond); }, "Bracket: unexpected SqlDialect");
    // Type words are case-sensitive.
    for (char const* word : {"Float", "STRING", "text", ""}) {
        // The dialect is valid, so the word alone causes the failure. "text" is refused although
        // the column type is TEXT, because the accepted word is "string".
        expectMessage([&] { DbDialect::CreateColumnStatement("Temp", word, 0, SqlDialects::SQLite); },
                      std::string("CreateColumnStatement: unexpected colType '") + word + "' for 'Temp'");
    }
}
