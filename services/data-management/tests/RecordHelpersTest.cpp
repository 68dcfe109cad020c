/*
 * Drives the record helpers against real SQLite files and checks what a create, update, rename or
 * delete leaves in the row. A Records object joins a fresh database, a definition and the helper
 * that the factory picks for it; tests write through that helper and read back with row(),
 * byName() or the sqlite3 tool. Stamps are checked by bracketing: a clock reading before the write
 * and one after it must enclose the stored time, so the order of readings and calls matters. The
 * factory's choice by header kind is checked on its own.
 */
#include "DmRecordHelperHelper.hpp"
#include "DmRecordHelpers.hpp"
#include "DmTableChecker.hpp"
#include "DmTableCreatorHelper.hpp"
#include "RecordTableFixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace OstrelIot;
using namespace OstrelIot::DataManagement;
using namespace OstrelIot::DataManagement::Testing;
using OstrelIot::Testing::runCommand;
using OstrelIot::Testing::shellQuote;

namespace {

using Kind = DataHeaderType;

// Whole milliseconds since the epoch, cut and not rounded, because a stamp's text has no finer
// digits. A finer reading taken before a write could lie later than a stamp cut to the same
// millisecond, and the lower bound would fail.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A stamp is a UTC "%FT%T" text with milliseconds that GNU date reads back
// as the same instant, taken between the two clock readings.
void expectStamp(TagValue const& stamp, std::int64_t before, std::int64_t after) {
    // A failed ASSERT leaves this function only, so the calling test goes on. It has to come
    // first, since the next step reads the value as text.
    ASSERT_TRUE(stamp.isText()) << "no stamp";
    auto const& text = stamp.get<std::string>();
    // The output holds the instant twice, parted by a comma, for example
    // "2023-05-04T10:20:30.250,1683195630250". The first half must repeat the stamp exactly, which
    // proves its format; the second half is compared with the clock readings. The -u makes date
    // read a text without a zone as UTC.
    auto const result = runCommand("date -u -d " + shellQuote(text) + " +%Y-%m-%dT%H:%M:%S.%3N,%s%3N");
    ASSERT_EQ(result.exitCode, 0) << "date cannot read " << text;
    auto const comma = result.output.find(',');
    EXPECT_EQ(result.output.substr(0, comma), text);
    auto const ms = std::stoll(result.output.substr(comma + 1));
    EXPECT_GE(ms, before) << text;
    EXPECT_LE(ms, after) << text;
}

// The members are initialised in the order they are declared: the helper is chosen by d, so d must
// stand before it. Each object has its own database file, so ids and rows of one never show up in
// another.
struct Records {
    RecordDatabase database;
    DataManagementDefinition d;
    std::unique_ptr<IDmRecordHelper> helper;

    explicit Records(DataManagementDefinition definition)
        : d(std::move(definition)), helper(DmHelperFactory::GetRecordHelperImplementation(d)) {
        // With no previous definition to change from, this call sets up the table for d. It must
        // run before the helper's first write.
        DmTableChecker::AdjustDataManagementDefinition(d, std::nullopt, database.db);
    }
    // A row that does not exist comes back as an empty record, which the delete check relies on.
    Record row(std::int32_t id) { return DmRecordHelperHelper::StoredValues(d, id, database.db); }
    // The record of that name as a record-table reader finds it.
    std::optional<DmItem> byName(std::string const& name) {
        // The name goes to PrepareSelect as an argument of its own, and just the first matching
        // row is fetched. With two records of one name, the other would go unnoticed here.
        auto statement = DmTableCreatorHelper::PrepareSelect(d, std::nullopt, name, database.db);
        if (!statement.executeStep()) return std::nullopt;
        return DmTableChecker::GetTableCreatorImplementation(d)->Fetch(statement, d);
    }
};

// One column for each value type used here: Temp holds a number, Run a bool and Label a text.
std::vector<LoggedTag> const TAGS{{"2_1_0", "Temp"}, {"1_2_0", "Run"}, {"3_3_0", "Label"}};

}  // namespace

TEST(RecordHelpers, DefaultRecordsCarryWhoAndWhen) {
    Records records(definition("d", "Batch", Kind::Default, TAGS, true));
    auto const before = nowMs();
    auto const id =
        records.helper->DmCreateRecord(records.d, "alice", {{"Name", "r1"}}, {{"Temp", 2.5}}, records.database.db);
    auto const created = records.row(id);
    // This reading does two jobs: it is the upper bound for CreatedOn and, further down, the lower
    // bound for ChangedOn. It must therefore be taken after the create and before the update.
    auto const afterCreate = nowMs();
    EXPECT_EQ(created.at("Name"), TagValue("r1"));
    EXPECT_EQ(created.at("CreatedBy"), TagValue("alice"));
    expectStamp(created.at("CreatedOn"), before, afterCreate);
    EXPECT_FALSE(created.at("ChangedOn").hasValue);
    EXPECT_FALSE(created.at("ChangedBy").hasValue);
    // Tag columns without a value take their type's default, not NULL.
    EXPECT_EQ(created.at("Temp"), TagValue(2.5));
    EXPECT_EQ(created.at("Run"), TagValue(false));
    EXPECT_EQ(created.at("Label"), TagValue(""));
    // The equality above compares with an empty text; this line makes sure that the column really
    // holds a value and is not NULL.
    EXPECT_TRUE(created.at("Label").hasValue);

    records.helper->DmUpdateRecord(records.d, id, "bob", {{"Name", "r1"}}, {{"Temp", 3.5}, {"Run", true}},
                                   records.database.db);
    auto const updated = records.row(id);
    auto const afterUpdate = nowMs();
    EXPECT_EQ(updated.at("CreatedBy"), TagValue("alice"));
    // The creation stamp is compared with the one read earlier, not with a time range, so even a
    // rewrite within the same few milliseconds would most likely show.
    EXPECT_EQ(updated.at("CreatedOn"), created.at("CreatedOn"));
    EXPECT_EQ(updated.at("ChangedBy"), TagValue("bob"));
    expectStamp(updated.at("ChangedOn"), afterCreate, afterUpdate);
    EXPECT_EQ(updated.at("Temp"), TagValue(3.5));
    EXPECT_EQ(updated.at("Run"), TagValue(true));

    // A second record stands by so that the delete below can be seen to remove one row and not the
    // whole table.
    auto const other = records.helper->DmCreateRecord(records.d, "alice", {{"Name", "r2"}}, {}, records.database.db);
    records.helper->DmChangeRecordName(records.d, id, "carol", "renamed", records.database.db);
    auto const renamed = records.row(id);
    EXPECT_EQ(renamed.at("Name"), TagValue("renamed"));
    EXPECT_EQ(renamed.at("ChangedBy"), TagValue("carol"));
    // A rename stamps ChangedBy but leaves tag values alone: Temp is still the 3.5 of the update.
    EXPECT_EQ(renamed.at("Temp"), TagValue(3.5));

    records.helper->deleteFromDatabase(records.d, id, records.database.db);
    EXPECT_TRUE(records.row(id).empty());
    EXPECT_EQ(records.row(other).at("Name"), TagValue("r2"));

    // A given CreatedBy wins over the user.
    auto const given = records.helper->DmCreateRecord(records.d, "alice", {{"Name", "r3"}, {"CreatedBy", "tool"}}, {},
                                                      records.database.db);
    EXPECT_EQ(records.row(given).at("CreatedBy"), TagValue("tool"));
}

// The stamps of a recipe update depend on the RecipeStatus it carries: 2, 4, 8 and 16 each fill a
// column pair of their own with the time and the user. Other values fill none of these pairs and
// leave the creation stamps as they were.
TEST(RecordHelpers, RecipeStatusStampsItsColumnPair) {
    struct Case {
        char const* what;
        TagValue status;
        char const* on;
        char const* by;
    };
    // The status is cut to a whole number and matched as a whole, not bit by bit: 16.9 counts as
    // 16, while 3 stamps nothing although it contains the bit of 2.
    Case const cases[] = {
        {"released", 2.0, "ReleasedOn", "ReleasedBy"}, {"deleted", 4.0, "DeletedOn", "DeletedBy"},
        {"locked", 8.0, "LockedOn", "LockedBy"},       {"used", 16.0, "UsedOn", "UsedBy"},
        {"16.9 is 16", 16.9, "UsedOn", "UsedBy"},      {"other status", 3.0, "CreatedOn", "CreatedBy"},
        {"zero", 0.0, "CreatedOn", "CreatedBy"},       {"no status", TagValue{}, "CreatedOn", "CreatedBy"},
    };
    char const* const pairs[][2] = {
        {"ReleasedOn", "ReleasedBy"}, {"DeletedOn", "DeletedBy"}, {"LockedOn", "LockedBy"}, {"UsedOn", "UsedBy"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh database for each case keeps the pair stamped by one status from appearing in
        // the checks of the next.
        Records records(definition("r", "Mix", Kind::Recipe, TAGS));
        auto const before = nowMs();
        auto const id = records.helper->DmCreateRecord(records.d, "alice", {{"Name", "m"}}, {}, records.database.db);
        auto const created = records.row(id);
        EXPECT_EQ(created.at("CreatedBy"), TagValue("alice"));
        expectStamp(created.at("CreatedOn"), before, nowMs());

        auto const beforeUpdate = nowMs();
        records.helper->DmUpdateRecord(records.d, id, "bob", {{"Name", "m"}}, {{"RecipeStatus", c.status}},
                                       records.database.db);
        auto const updated = records.row(id);
        // The std::string makes this a comparison of texts; two char pointers would be compared by
        // address.
        if (std::string(c.on) == "CreatedOn") {
            // The first save's stamps stay.
            EXPECT_EQ(updated.at(c.by), TagValue("alice"));
            EXPECT_EQ(updated.at(c.on), created.at(c.on));
        } else {
            EXPECT_EQ(updated.at(c.by), TagValue("bob"));
            expectStamp(updated.at(c.on), beforeUpdate, nowMs());
        }
        // Beyond the pair the status selects, the remaining pairs must stay NULL. For "released",
        // that means DeletedOn, LockedOn, UsedOn and their users.
        for (auto const& [on, by] : pairs) {
            if (std::string(on) == c.on) continue;
            EXPECT_FALSE(updated.at(on).hasValue) << on;
            EXPECT_FALSE(updated.at(by).hasValue) << by;
        }
    }

    Records records(definition("r", "Mix", Kind::Recipe, TAGS));
    auto const id = records.helper->DmCreateRecord(records.d, "alice", {{"Name", "m"}}, {}, records.database.db);
    // The whole row is kept as a snapshot, so the comparison after the failed update covers all
    // its columns, including Temp, which that update also tried to set.
    auto const stored = records.row(id);
    // A status as text fails and writes nothing.
    try {
        records.helper->DmUpdateRecord(records.d, id, "bob", {}, {{"RecipeStatus", "2"}, {"Temp", 9.0}},
                                       records.database.db);
        ADD_FAILURE() << "a text status was taken";
    } catch (std::logic_error const& error) {
        EXPECT_STREQ(error.what(), "Value is not of the given type");
    }
    EXPECT_EQ(records.row(id), stored);
    // A date given as a number is stored as its text.
    records.helper->DmUpdateRecord(records.d, id, "bob", {}, {{"RecipeStatus", 2.0}, {"UsedOn", 0.0}},
                                   records.database.db);
    // The number counts milliseconds since the epoch, so 0.0 becomes the first instant of 1970.
    // UsedOn is given here by the caller; the status 2.0 would stamp the released pair.
    EXPECT_EQ(records.row(id).at("UsedOn"), TagValue("1970-01-01T00:00:00.000"));
}

TEST(RecordHelpers, OrderAndNoHeaderRecordsGetNoStamps) {
    Records orders(definition("o", "Job", Kind::Order, TAGS));
    auto const id = orders.helper->DmCreateRecord(orders.d, "alice", {{"Name", "j"}}, {}, orders.database.db);
    orders.helper->DmUpdateRecord(orders.d, id, "bob", {},
                                  {{"SetupTime", 1683195630250.0}, {"OrderStart", "as given"}, {"SetAmount", 4.0}},
                                  orders.database.db);
    auto const job = orders.row(id);
    // 1683195630250 milliseconds since the epoch is this instant in UTC, with the last three
    // digits kept as .250. OrderStart is already text and passes through unchanged.
    EXPECT_EQ(job.at("SetupTime"), TagValue("2023-05-04T10:20:30.250"));
    EXPECT_EQ(job.at("OrderStart"), TagValue("as given"));
    EXPECT_EQ(job.at("SetAmount"), TagValue(4.0));
    // Searching all text columns for the two users, and not just particular ones, shows that an
    // order keeps no trace of who wrote it.
    for (auto const& [name, value] : job) {
        if (!value.isText()) continue;
        EXPECT_NE(value.get<std::string>(), "bob") << name;
        EXPECT_NE(value.get<std::string>(), "alice") << name;
    }
    orders.helper->DmChangeRecordName(orders.d, id, "carol", "j2", orders.database.db);
    EXPECT_EQ(orders.row(id).at("Name"), TagValue("j2"));

    Records plain(definition("n", "Raw", Kind::NoHeader, TAGS));
    auto const row = plain.helper->DmCreateRecord(plain.d, "alice", {}, {{"Temp", 1.0}}, plain.database.db);
    // The full comparison proves that the table has no header columns besides Id. Tags without a
    // value got their defaults, and the id reads back as the number 1.0.
    EXPECT_EQ(plain.row(row), (Record{{"Id", 1.0}, {"Temp", 1.0}, {"Run", false}, {"Label", ""}}));
    try {
        plain.helper->DmChangeRecordName(plain.d, row, "bob", "x", plain.database.db);
        ADD_FAILURE() << "a NoHeader record was renamed";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "DmNoHeader type has no mandatory colum 'name'");
    }
    // NoHeader has no Name column: an update naming it fails unwritten.
    EXPECT_THROW(plain.helper->DmUpdateRecord(plain.d, row, "bob", {{"Name", "x"}}, {{"Temp", 5.0}}, plain.database.db),
                 std::out_of_range);
    // The rejected update also carried Temp 5.0; the old 1.0 shows that the failure came before
    // the write.
    EXPECT_EQ(plain.row(row).at("Temp"), TagValue(1.0));
    // So does an update of a row that does not exist.
    EXPECT_THROW(plain.helper->DmUpdateRecord(plain.d, 42, "bob", {}, {{"Temp", 5.0}}, plain.database.db),
                 std::out_of_range);
}

TEST(RecordHelpers, FactoryByHeaderKind) {
    std::pair<Kind, char const*> const kinds[] = {{Kind::Default, "DmDefaultHelper"},
                                                  {Kind::Order, "DmOrderHelper"},
                                                  {Kind::Recipe, "DmRecipeHelper"},
                                                  {Kind::NoHeader, "DmNoHeaderHelper"}};
    // Each kind is checked through the type() text of the helper it yields, so a mix-up between
    // two kinds fails here even where both would store a record alike.
    for (auto const& [kind, type] : kinds) {
        EXPECT_EQ(DmHelperFactory::GetRecordHelperImplementation(definition("d", "T", kind, {}))->type(), type);
    }
    try {
        // The cast makes a kind outside the four listed above. The factory must throw and name the
        // number, not return a null helper.
        DmHelperFactory::GetRecordHelperImplementation(definition("d", "T", static_cast<Kind>(4), {}));
        ADD_FAILURE() << "no helper for kind 4 expected";
    } catch (std::logic_error const& error) {
        EXPECT_STREQ(error.what(), "Illegal headerType 4");
    }
}

// A record name is a value, never SQL: a name built to widen a WHERE clause
// reaches, updates and deletes only the record that bears it.
TEST(RecordHelpers, ARecordNameIsOnlyEverAValue) {
    Records records(definition("d", "Batch", Kind::Default, TAGS));
    // Pasted between quotes, this name would turn the condition into Name = 'x' OR '1'='1', which
    // is true for all rows. As a value it equals one stored name.
    std::string const hostile = "x' OR '1'='1";
    // The record named "x" would be hit if the name were cut at its quote, and the others if the
    // condition were widened. The special name stands third, so taking simply the first row would
    // also be noticed.
    for (auto const* name : {"x", "other", "x' OR '1'='1", "y"}) {
        records.helper->DmCreateRecord(records.d, "alice", {{"Name", name}}, {{"Temp", 1.0}}, records.database.db);
    }
    auto const found = records.byName(hostile);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->values.at("Name"), TagValue(hostile));
    // Pasted into the SQL, this one would still find the record "x". As a value it matches no
    // stored name.
    EXPECT_FALSE(records.byName("x' OR '1'='2"));

    records.helper->DmUpdateRecord(records.d, found->id, "bob", {{"Name", hostile}}, {{"Temp", 7.0}},
                                   records.database.db);
    // The sqlite3 tool opens the file in a process of its own, so it sees committed data only.
    // Temp is 7.0 in the third row and still 1.0 in the other three.
    EXPECT_EQ(runSqlite3(records.database.file, "select Name, Temp from DmBatch order by Id"),
              "x|1.0\nother|1.0\nx' OR '1'='1|7.0\ny|1.0");

    records.helper->deleteFromDatabase(records.d, records.byName(hostile)->id, records.database.db);
    EXPECT_EQ(runSqlite3(records.database.file, "select Name from DmBatch order by Id"), "x\nother\ny");
    EXPECT_FALSE(records.byName(hostile));
}
