// Grid queries: the filter and sort parsers, the filter tests and the order
// of two items, over the column values of alerts and records.
#include "GridColumnValues.hpp"
#include "GridEntryCache.hpp"
#include "GridHandling.hpp"
#include "GridQuery.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver;
using nlohmann::json;

namespace {

// Builds an alert whose creation time is a fixed base plus the id in milliseconds, so a higher id
// is also a later alert: id 42 gives 1700000000042. Tests that compare times or expect formatted
// dates rely on this link.
Alert alert(std::uint64_t id, std::uint64_t number, std::string text = {}) {
    Alert a;
    a.id = id;
    a.definitionNumber = number;
    a.creationTime = TimePoint{std::chrono::milliseconds(1'700'000'000'000 + static_cast<std::int64_t>(id))};
    // An empty text leaves no entry at all under language 0, so the alert then has no text rather
    // than an empty one.
    if (!text.empty()) a.texts[0] = std::move(text);
    return a;
}

// Runs the same chain for each filter test: the JSON goes through the parser, and the filter
// fetches column values through the supplier. The supplier must be set before the call, because
// the filter itself knows only column names. The language "default" makes the "Text" column use
// entry 0, which is the one alert() fills.
bool passes(Alert const& item, json const& filters) {
    GridFilter<Alert> filter;
    filter.valueSupplier = GridNotificationValueHelper::valueOf;
    return filter.filter(item, FilterParser::parse(filters), "default");
}

// Wraps a single filter in the array that the parser expects. A null argument leaves its key out,
// which is not the same as sending null: a missing key parses to no operand, while an explicit
// null parses to an operand without a value. The missing-operand checks depend on the key being
// absent.
json one(std::string const& column, std::string const& type, json value = json(), json second = json()) {
    json f{{"ColumnName", column}, {"FilterType", type}};
    if (!value.is_null()) f["FilterValue"] = value;
    if (!second.is_null()) f["SecondFilterValue"] = second;
    return json::array({f});
}

// Table test over one alert with number 5, a text, a creation time and no acknowledge time, so
// "AckTime" stands for a missing value and "RegTime" for a present one. "Between" is not in the
// table because it needs two operands; it has its own test.
TEST(GridFilters, EveryFilterNameOnNumbersAndTexts) {
    auto const a = alert(1, 5, "pump 3 failed");
    struct Case {
        char const* column;
        char const* type;
        json value;
        bool expected;
    };
    // Numbers are tried on both sides of each limit and on the limit itself. The operand "5" as
    // text still equals the number 5, so a client may send numbers as strings.
    for (auto const& [column, type, value, expected] : std::vector<Case>{
             {"Number", "Equal", 5, true},
             {"Number", "Equal", 6, false},
             {"Number", "Equal", "5", true},
             {"Number", "NotEqual", 5, false},
             {"Number", "NotEqual", 6, true},
             {"Number", "Smaller", 6, true},
             {"Number", "Smaller", 5, false},
             {"Number", "Bigger", 4, true},
             {"Number", "Bigger", 5, false},
             {"Number", "SmallerEqual", 5, true},
             {"Number", "SmallerEqual", 4, false},
             {"Number", "BiggerEqual", 5, true},
             {"Number", "BiggerEqual", 6, false},
             {"AckTime", "Null", json(), true},
             {"Number", "Null", json(), false},
             {"AckTime", "NotNull", json(), false},
             {"RegTime", "NotNull", json(), true},
             {"Text", "Like", "mp 3", true},
             {"Text", "Like", "valve", false},
             {"Number", "Like", "valve", true},  // not a text: passes
             {"Text", "NotLike", "valve", true},
             {"Text", "StartsWith", "pump", true},
             {"Text", "StartsWith", "3", false},
             {"Text", "StartsNotWith", "pump", false},
             {"Text", "EndsWith", "failed", true},
             {"Text", "EndsNotWith", "failed", false},
             // Texts cannot be ordered: "Smaller" passes, "Bigger" fails.
             {"Text", "Smaller", "a", true},
             {"Text", "Bigger", "a", false},
         }) {
        EXPECT_EQ(passes(a, one(column, type, value)), expected) << column << " " << type << " " << value;
    }
    // Operand missing: "Equal" never passes, "NotEqual", "Smaller", "Like" always do.
    EXPECT_FALSE(passes(a, one("Number", "Equal")));
    EXPECT_TRUE(passes(a, one("Number", "NotEqual")));
    EXPECT_TRUE(passes(a, one("Number", "Smaller")));
    EXPECT_TRUE(passes(a, one("Text", "Like")));
    // Numbers equal to six significant digits count as equal.
    EXPECT_TRUE(passes(alert(1, 1234567), one("Number", "Equal", 1234568)));
    // The suffix "ab" also occurs at position 0 of "abab". The test must look at the end of the
    // text; taking the first match and asking whether it ends the text would give false here.
    EXPECT_TRUE(passes(alert(1, 1, "abab"), one("Text", "EndsWith", "ab")));
}

// Calls the executor directly, without JSON, so that NaN can be used as a value. Both limits are
// inclusive: 10 and 20 pass, 9.99 and 20.01 do not.
TEST(GridFilters, BetweenTestsOnlyThreeNumbersAndNaNLiesInNoRange) {
    FilterExecutor const executor;
    for (double v : {10.0, 15.0, 20.0}) EXPECT_TRUE(executor.filter(FilterType::Between, v, 10.0, 20.0)) << v;
    for (double v : {9.99, 20.01, std::nan("")}) EXPECT_FALSE(executor.filter(FilterType::Between, v, 10.0, 20.0)) << v;
    // 99 lies outside 10 to 20 and would fail a real range test. It passes because one limit is a
    // text, and in the next line because the upper limit is missing: without three numbers the
    // filter lets the item through.
    EXPECT_TRUE(executor.filter(FilterType::Between, 99.0, TagValue("10"), 20.0));
    EXPECT_TRUE(executor.filter(FilterType::Between, 99.0, 10.0, std::nullopt));
    // A filter type outside the known ones also lets the item through instead of throwing.
    EXPECT_TRUE(executor.filter(static_cast<FilterType>(99), 1.0, std::nullopt, std::nullopt));
}

TEST(GridFilters, SubFiltersEvaluateLeftToRightAndTheParentIsNotTested) {
    // Type A, and (number below 10 or above 100) and text containing pump;
    // the second top-level filter's own column and type play no part.
    json const query = json::parse(R"([
        {"ColumnName":"Type","FilterType":"Equal","FilterValue":"A"},
        {"ColumnName":"Nothing","FilterType":"Equal","FilterValue":"x","SubFilters":[
            {"ColumnName":"Number","FilterType":"Smaller","FilterValue":10},
            {"ColumnName":"Number","FilterType":"Bigger","FilterValue":100,"SubFilterConnector":"OR"},
            {"ColumnName":"Text","FilterType":"Like","FilterValue":"pump","SubFilterConnector":"AND"}]}])");
    struct Case {
        std::uint64_t number;
        char const* text;
        AlertType type;
        bool expected;
    };
    // The case 5 with "valve" shows the grouping. Left to right it is (5 < 10 OR 5 > 100) AND
    // "pump" in the text, which is false. If AND bound more tightly than OR, the true first test
    // alone would let it pass. The passing cases also show that the parent's impossible test on
    // column "Nothing" is skipped.
    for (auto const& [number, text, type, expected] : std::vector<Case>{
             {5, "pump", AlertType::Alert, true},
             {500, "big pump", AlertType::Alert, true},
             {50, "pump", AlertType::Alert, false},
             {5, "valve", AlertType::Alert, false},
             {5, "pump", AlertType::Warning, false},
         }) {
        auto a = alert(1, number, text);
        a.alertType = type;
        EXPECT_EQ(passes(a, query), expected) << number << " " << text;
    }
    // A with its own sub-filters [S1 OR S2], then B with OR: ((A AND (S1 OR S2)) OR B).
    json const nested = json::parse(R"([{"ColumnName":"x","FilterType":"Equal","SubFilters":[
        {"ColumnName":"Number","FilterType":"Equal","FilterValue":1,"SubFilterConnector":"AND","SubFilters":[
            {"ColumnName":"Text","FilterType":"Equal","FilterValue":"s1"},
            {"ColumnName":"Text","FilterType":"Equal","FilterValue":"s2","SubFilterConnector":"OR"}]},
        {"ColumnName":"Comment","FilterType":"Equal","FilterValue":"b","SubFilterConnector":"OR"}]}])");
    // Number 2 fails A and the text matches neither S1 nor S2, so only the comment "b" can make
    // this alert pass.
    auto commented = alert(1, 2, "none");
    commented.comment = "b";
    EXPECT_TRUE(passes(alert(1, 1, "s2"), nested));
    EXPECT_FALSE(passes(alert(1, 1, "s3"), nested));
    // The text matches S1, but number 2 fails A. Unlike a top-level parent, a filter inside a
    // sub-filter list is tested itself even when it has sub-filters of its own.
    EXPECT_FALSE(passes(alert(1, 2, "s1"), nested));
    EXPECT_TRUE(passes(commented, nested));
}

TEST(GridFilters, ParserToleratesOtherKindsAndRefusesUnknownNamesAndDeepNesting) {
    // Anything but an array at the top gives an empty filter list, not an error.
    EXPECT_TRUE(FilterParser::parse(json::object({{"ColumnName", "Number"}})).empty());
    auto const parsed = FilterParser::parse(json::parse(
        R"([1, {"ColumnName":"N","FilterType":"Between","FilterValue":null,"SecondFilterValue":[1],"SubFilterConnector":"OR","Other":1}])"));
    // The bare number 1 still takes a place in the result, as a filter with an empty column name
    // and no operand. The unknown key "Other" is ignored.
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_TRUE(parsed[0].columnName.empty());
    EXPECT_FALSE(parsed[0].filterValue);
    EXPECT_EQ(parsed[1].filterType, FilterType::Between);
    EXPECT_EQ(parsed[1].subFilterConnector, SubFilterConnector::Or);
    // Both operands are present but hold no value: null and the array [1] are neither number, text
    // nor boolean. This must be an ASSERT, since the next lines dereference the optionals.
    ASSERT_TRUE(parsed[1].filterValue && parsed[1].secondFilterValue);
    EXPECT_FALSE(parsed[1].filterValue->hasValue);
    EXPECT_FALSE(parsed[1].secondFilterValue->hasValue);

    // Names of filter types are case sensitive: "equal" is unknown although "Equal" exists.
    EXPECT_THROW(FilterParser::parse(one("Number", "equal", 5)), std::out_of_range);
    EXPECT_THROW(FilterParser::parse(json::parse(R"([{"SubFilterConnector":"XOR"}])")), std::out_of_range);
    EXPECT_THROW(FilterParser::parse(json::parse(R"([{"ColumnName":5}])")), json::type_error);

    // Builds the nesting from the inside out. nest(0) is an empty array and nest(1) is an array
    // with one element whose "SubFilters" is empty, so nest(n) holds n + 1 arrays inside each
    // other. Moving the inner level avoids copying the whole tree at every step, which matters for
    // 5,000 levels.
    auto nest = [](std::size_t depth) {
        json level = json::array();
        for (std::size_t i = 0; i < depth; ++i) {
            json element = json::object();
            element["SubFilters"] = std::move(level);
            level = json::array();
            level.push_back(std::move(element));
        }
        return level;
    };
    // MAX_DEPTH counts arrays: MAX_DEPTH - 1 elements make exactly MAX_DEPTH arrays and are
    // accepted, one more level is refused.
    EXPECT_NO_THROW(FilterParser::parse(nest(FilterParser::MAX_DEPTH - 1)));
    EXPECT_THROW(FilterParser::parse(nest(FilterParser::MAX_DEPTH)), std::invalid_argument);
    EXPECT_THROW(FilterParser::parse(nest(5'000)), std::invalid_argument);

    // Every item meets every filter: their number is bounded, nested ones included.
    json many = json::array();
    for (std::size_t i = 0; i < FilterParser::MAX_FILTERS; ++i) many.push_back(json::object());
    EXPECT_EQ(FilterParser::parse(many).size(), FilterParser::MAX_FILTERS);
    // Brings the total to MAX_FILTERS + 2: one more top-level element and the filter nested in it.
    many.push_back(json{{"SubFilters", json::array({json::object()})}});
    EXPECT_THROW(FilterParser::parse(many), std::invalid_argument);
}

// Every open view keeps its filters: a value, a column name or a sort
// column of more than 4 KiB is refused before it is copied.
TEST(GridFilters, TextsPast4KiBAreRefused) {
    // Exactly the limit must be accepted and one byte more refused, so the pair pins the limit as
    // inclusive.
    std::string const most(FilterParser::MAX_FILTER_VALUE_BYTES, 'v');
    std::string const more(FilterParser::MAX_FILTER_VALUE_BYTES + 1, 'v');
    auto const filter = [](std::string const& key, std::string const& text) {
        json element{{"ColumnName", "Text"}, {"FilterType", "Like"}};
        // For "ColumnName" this replaces the name set above; for the two operand keys it adds a
        // new entry. One helper thus puts the long text in each of the three places.
        element[key] = text;
        return json::array({element});
    };
    for (char const* key : {"FilterValue", "SecondFilterValue", "ColumnName"}) {
        SCOPED_TRACE(key);
        EXPECT_NO_THROW(FilterParser::parse(filter(key, most)));
        EXPECT_THROW(FilterParser::parse(filter(key, more)), std::length_error);
        // The same limit holds one level down, so a long text cannot be hidden in a sub-filter.
        EXPECT_THROW(FilterParser::parse(json::array({json{{"SubFilters", filter(key, more)}}})), std::length_error);
    }
    EXPECT_NO_THROW(SortParser::parse(json::array({json{{"ColumnName", most}, {"Descending", true}}})));
    EXPECT_THROW(SortParser::parse(json::array({json{{"ColumnName", more}, {"Descending", true}}})), std::length_error);
    auto const parsed = FilterParser::parse(filter("FilterValue", most));
    // The 4 is the length of the column name "Text": the size covers at least the operand and the
    // column name together.
    EXPECT_GE(FilterParser::bytesOf(parsed), most.size() + 4);
}

TEST(GridSorts, ParserTakesOnlyTheJsonTrueAsDescending) {
    // The text "true" and the number 1 are accepted but mean ascending, so a client must send a
    // real JSON boolean to sort downwards.
    auto const sorts = SortParser::parse(json::parse(
        R"([{"ColumnName":"RegTime","Descending":true},{"ColumnName":"A","Descending":"true"},{"ColumnName":"B","Descending":1}])"));
    ASSERT_EQ(sorts.size(), 3u);
    EXPECT_EQ(sorts[0].sortType, SortType::Descending);
    EXPECT_EQ(sorts[1].sortType, SortType::Ascending);
    EXPECT_EQ(sorts[2].sortType, SortType::Ascending);
    EXPECT_TRUE(SortParser::parse(json::object()).empty());
    // Sorts are read more strictly than filters: a missing "Descending" or an element that is not
    // an object throws, where the filter parser would carry on with defaults.
    EXPECT_THROW(SortParser::parse(json::parse(R"([{"ColumnName":"A"}])")), json::exception);
    EXPECT_THROW(SortParser::parse(json::parse(R"([1])")), json::exception);
    json many = json::array();
    // The "<=" is intended: it adds MAX_SORTS + 1 entries, one more than allowed.
    for (std::size_t i = 0; i <= SortParser::MAX_SORTS; ++i)
        many.push_back({{"ColumnName", "A"}, {"Descending", false}});
    EXPECT_THROW(SortParser::parse(many), std::invalid_argument);
}

TEST(GridSorts, ValuesOfOneKindByContentOtherKindsByRankNaNFirst) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // Ascending order the comparison must produce, each value distinct.
    std::vector<TagValue> const ordered{TagValue{}, false, true, nan, -1.0, 0.0, 2.2250738585072014e-308,
                                        3.0,        "",    "B",  "a", "ab"};
    // Compares each pair in both orders, which a sort algorithm needs: swapping the operands must
    // flip the sign, and a value must equal itself. The list fixes the ranks as missing, boolean,
    // number, text. NaN gets a definite place before -1, since plain "<" would make it look equal
    // to every number. "B" precedes "a", so texts compare by character code and not
    // alphabetically. The tiny number after 0.0 must differ from it, so sorting is exact, unlike
    // the "Equal" filter with its six digits.
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        for (std::size_t j = 0; j < ordered.size(); ++j) {
            int const expected = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(compareColumnValues(ordered[i], ordered[j], SortType::Ascending), expected) << i << " " << j;
            EXPECT_EQ(compareColumnValues(ordered[i], ordered[j], SortType::Descending), -expected) << i << " " << j;
        }
    }
    EXPECT_EQ(compareColumnValues(nan, nan, SortType::Ascending), 0);
}

// compareItem answers whether the first item belongs before the second, so equal items give false
// in both directions.
TEST(GridSorts, CompareItemUsesTheDefaultSortsAndStopsAtTwoMissingValues) {
    GridEntryCache<Alert> cache;
    cache.setValueSupplier(GridNotificationValueHelper::valueOf);
    cache.defaultSorts = {Sort{"RegTime", SortType::Descending}};
    auto const older = alert(1, 1);
    auto const newer = alert(2, 1);
    // An empty sort list falls back to the default, "RegTime" descending, which puts the newer
    // alert first.
    EXPECT_TRUE(cache.compareItem({}, "0", newer, older));
    EXPECT_FALSE(cache.compareItem({}, "0", older, newer));
    // A given sort list replaces the default: by "Instance" ascending id 1 comes before id 2,
    // although the default would put the newer alert first.
    EXPECT_TRUE(cache.compareItem({Sort{"Instance", SortType::Ascending}}, "0", older, newer));
    // Both without "AckTime": equal, whatever the second column says.
    std::vector<Sort> const sorts{Sort{"AckTime", SortType::Ascending}, Sort{"Instance", SortType::Ascending}};
    // "Instance" alone would put id 1 before id 2. False in both directions proves that the
    // comparison ended at the first column.
    EXPECT_FALSE(cache.compareItem(sorts, "0", older, newer));
    EXPECT_FALSE(cache.compareItem(sorts, "0", newer, older));
    // One acknowledged: the missing value sorts first.
    auto acknowledged = older;
    acknowledged.acknowledgeTime = older.creationTime;
    // The first column decides here: the newer alert has no "AckTime" and goes first, although its
    // id 2 would place it after id 1 in the second column.
    EXPECT_TRUE(cache.compareItem(sorts, "0", newer, acknowledged));
    cache.defaultSorts.clear();
    // With neither given nor default sorts, all items are equal and no order is imposed.
    EXPECT_FALSE(cache.compareItem({}, "0", newer, older));
}

TEST(GridColumns, AllTwelveAlertColumns) {
    Alert a = alert(42, 17, "zero");
    a.texts[1031] = "deutsch";
    a.alertType = AlertType::Warning;
    a.comment = "checked";
    a.group1 = "g1";
    a.group2 = "g2";
    a.group3 = "g3";
    a.group4 = "g4";
    a.goneTime = TimePoint{std::chrono::milliseconds(1'700'000'001'000)};
    std::vector<std::string> const columns{"Type",     "Number", "RegTime", "AckTime", "EndTime", "Text",   "Comment",
                                           "Instance", "Group1", "Group2",  "Group3",  "Group4",  "number", "Unknown"};
    // Yields one value for each requested column, in the requested order. The last two names,
    // "number" in the wrong case and "Unknown", must give an empty place rather than be dropped,
    // or later values would shift under the wrong headings.
    auto const row = GridNotificationValueHelper::rowConvert(columns, a, DateConvertType::JsonDate, "1031");
    ASSERT_EQ(row.size(), columns.size());
    EXPECT_EQ(row[0], TagValue(AlertTypLetters.at(AlertType::Warning)));
    EXPECT_EQ(row[1], TagValue(17.0));
    EXPECT_EQ(row[2], TagValue("/Date(1700000000042)/"));
    EXPECT_FALSE(row[3].hasValue);
    EXPECT_EQ(row[4], TagValue("/Date(1700000001000)/"));
    EXPECT_EQ(row[5], TagValue("deutsch"));
    EXPECT_EQ(row[6], TagValue("checked"));
    EXPECT_EQ(row[7], TagValue(42.0));
    for (int g = 0; g < 4; ++g) EXPECT_EQ(row[8 + g], TagValue("g" + std::to_string(g + 1)));
    EXPECT_FALSE(row[12].hasValue);
    EXPECT_FALSE(row[13].hasValue);
    EXPECT_EQ(GridNotificationValueHelper::NOTIFICATION_COLUMN_VALUE_SUPPLIERS.size(), 12u);

    // valueOf returns the time as plain milliseconds, not as formatted text, so filters and sorts
    // compare times as numbers. A double holds a whole number of this size exactly.
    EXPECT_EQ(GridNotificationValueHelper::valueOf("RegTime", a, "0").get(), TagValue(1'700'000'000'042.0));
    // A missing time stays a missing value in all three forms instead of turning into a formatted
    // zero time.
    for (auto form : {DateConvertType::IsoText, DateConvertType::JsonDate, DateConvertType::Milliseconds}) {
        EXPECT_FALSE(GridNotificationValueHelper::rowConvert({"AckTime"}, a, form, "0")[0].hasValue);
    }
    // The ISO form keeps the three millisecond digits and carries no zone suffix.
    EXPECT_EQ(GridNotificationValueHelper::rowConvert({"RegTime"}, a, DateConvertType::IsoText, "0")[0],
              TagValue("2023-11-14T22:13:20.042"));

    struct Case {
        char const* language;
        char const* text;
    };
    // The language is read as a leading number: " 1031de" counts as 1031. A language without a
    // text, a word, an empty string and a number too large for an integer all fall back to entry
    // 0.
    for (auto const& [language, text] : std::vector<Case>{{"1031", "deutsch"},
                                                          {"2057", "zero"},
                                                          {" 1031de", "deutsch"},
                                                          {"default", "zero"},
                                                          {"99999999999999999999999", "zero"},
                                                          {"", "zero"}}) {
        EXPECT_EQ(GridNotificationValueHelper::textInLanguage(a, language), text) << language;
    }
    // The fallback goes to entry 0 only. Without it the result is empty, even though a text in
    // another language exists.
    Alert germanOnly;
    germanOnly.texts[1031] = "nur";
    EXPECT_EQ(GridNotificationValueHelper::textInLanguage(germanOnly, "default"), "");

    // A type outside the letter table throws while the row is built; it does not become an empty
    // value.
    a.alertType = static_cast<AlertType>(77);
    EXPECT_THROW(GridNotificationValueHelper::rowConvert({"Type"}, a, DateConvertType::JsonDate, "0"),
                 std::out_of_range);
}

TEST(GridColumns, RecordDateColumnsFollowTheHeaderKind) {
    DmItem item;
    item.values = {{"CreatedOn", 1000.0},  {"ChangedOn", 2000.0}, {"OrderStart", 3000.0},
                   {"ReleasedOn", 4000.0}, {"Name", "batch"},     {"Amount", 1.5}};
    // Asks for the same item under different header kinds. The stored values are plain numbers,
    // and only the kind decides whether a column is written as a date: "OrderStart" becomes
    // /Date(3000)/ under Order but stays 3000 under Default and NoHeader.
    auto value = [&](char const* column, DataHeaderType kind) {
        return DmGridNotificationValueHelper::getDataManagementValueFromColumnName(column, item,
                                                                                   DateConvertType::JsonDate, kind);
    };
    EXPECT_EQ(value("CreatedOn", DataHeaderType::Default), TagValue("/Date(1000)/"));
    EXPECT_EQ(value("ChangedOn", DataHeaderType::Default), TagValue("/Date(2000)/"));
    EXPECT_EQ(value("OrderStart", DataHeaderType::Default), TagValue(3000.0));
    EXPECT_EQ(value("OrderStart", DataHeaderType::Order), TagValue("/Date(3000)/"));
    EXPECT_EQ(value("OrderStart", DataHeaderType::NoHeader), TagValue(3000.0));
    EXPECT_EQ(value("ReleasedOn", DataHeaderType::Recipe), TagValue("/Date(4000)/"));
    EXPECT_EQ(value("CreatedOn", DataHeaderType::Recipe), TagValue("/Date(1000)/"));
    // Under Recipe "CreatedOn" is a date column but "ChangedOn" is not, so the date columns of
    // Default are not simply inherited by the other kinds.
    EXPECT_EQ(value("ChangedOn", DataHeaderType::Recipe), TagValue(2000.0));
    EXPECT_EQ(value("Name", DataHeaderType::Default), TagValue("batch"));
    EXPECT_FALSE(value("Missing", DataHeaderType::Default).hasValue);
    // An unknown header kind gets a list of two date columns instead of an error.
    EXPECT_EQ(DmGridNotificationValueHelper::dateColumns(static_cast<DataHeaderType>(9)).size(), 2u);
    EXPECT_EQ(DmGridNotificationValueHelper::ORDER_DATETIMECLOUMNS.size(), 5u);
    EXPECT_EQ(DmGridNotificationValueHelper::RECIPEHEADER_DATETIMECLOUMNS.size(), 5u);
    EXPECT_TRUE(DmGridNotificationValueHelper::NOHEADER_DATETIMECLOUMNS.empty());
    EXPECT_TRUE(DmGridNotificationValueHelper::rowConvert({}, item, DateConvertType::JsonDate, DataHeaderType::Default)
                    .empty());
    // As with alerts, valueOf hands out the raw number even for a date column; only the row
    // conversion formats it.
    EXPECT_EQ(DmGridNotificationValueHelper::valueOf("CreatedOn", item, "x").get(), TagValue(1000.0));

    item.values["CreatedOn"] = "yesterday";
    // A text in a date column cannot be converted, and the exception ends the whole row: the valid
    // "Name" column before it is not returned either.
    EXPECT_THROW(DmGridNotificationValueHelper::rowConvert({"Name", "CreatedOn"}, item, DateConvertType::JsonDate,
                                                           DataHeaderType::Default),
                 std::logic_error);
}

TEST(GridCsv, FieldsThatWouldBreakTheFileOrRunAsFormulasAreQuotedOrDefused) {
    struct Case {
        TagValue value;
        char const* written;
    };
    // Two rules apply in order. A text that starts with =, +, -, @, tab or carriage return gets an
    // apostrophe in front. Then a field with a semicolon, quote or line break is wrapped in
    // quotes, with inner quotes doubled. So "=a;b" first becomes '=a;b and then the whole of it is
    // quoted. Numbers skip the first rule: the text "-1" gains an apostrophe, the number -1.5 does
    // not.
    for (auto const& [value, written] : std::vector<Case>{
             {"plain", "plain"},
             {"a;b", "\"a;b\""},
             {"say \"hi\"", "\"say \"\"hi\"\"\""},
             {"two\r\nlines", "\"two\r\nlines\""},
             {"line\n", "\"line\n\""},
             {"=SUM(A1)", "'=SUM(A1)"},
             {"+1", "'+1"},
             {"-1", "'-1"},
             {"@x", "'@x"},
             {"\tx", "'\tx"},
             {"\rx", "\"'\rx\""},
             {"=a;b", "\"'=a;b\""},
             {-1.5, "-1.5"},
             {1234567.0, "1234567"},
             {1234567.89, "1234567.89"},
             {17.0, "17"},
             {true, "true"},
             {TagValue{}, ""},
         }) {
        // A row of one value with one column reading index 0, so the result is the written field
        // alone, without a separator.
        EXPECT_EQ(GridCSVExporter::rowToString({{"c", 0}}, {value}), written) << value.toString();
    }
}

TEST(GridCsv, HeaderLineThenRowsJoinedWithoutAFinalLineEnd) {
    // The second member is the index into the row, so columns may stand in another order than the
    // values: "Nr" reads index 1 and "Name;Text" index 0, which turns the row (a, 1) into "1;a".
    std::vector<GridCSVExporter::Column> const columns{{"Nr", 1}, {"Name;Text", 0}};
    std::vector<std::vector<TagValue>> const rows{{TagValue("a"), TagValue(1.0)}, {TagValue("b"), TagValue(2.5)}};
    EXPECT_EQ(GridCSVExporter::exportData(rows, columns), "Nr;\"Name;Text\"\r\n1;a\r\n2.5;b");
    // The line end after the header is written even without rows, while the last row gets none.
    EXPECT_EQ(GridCSVExporter::exportData({}, columns), "Nr;\"Name;Text\"\r\n");
    EXPECT_EQ(GridCSVExporter::exportData({}, {}), "\r\n");
    EXPECT_EQ(GridCSVExporter::exportData({}, {{"lost", -1}}), "lost\r\n") << "no rows: no column is read";
    // The index is checked when a row is read. Both -1 and 2 lie outside a row of two values and
    // throw rather than leave a field empty.
    EXPECT_THROW(GridCSVExporter::exportData(rows, {{"lost", -1}}), std::out_of_range);
    EXPECT_THROW(GridCSVExporter::exportData(rows, {{"beyond", 2}}), std::out_of_range);
}

}  // namespace
