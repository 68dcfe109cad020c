/*
 * Turns alerts and data-management records into grid cells, and into the values that filters and
 * sorts compare. The alert half looks each column name up in one table of getters, which its row,
 * cell and comparison functions share. The record half reads the item's own value map and converts
 * only the columns that the header kind lists as dates. In both halves an unknown column gives an
 * empty value, not an error.
 */
#include "GridColumnValues.hpp"

#include "ostrel/core/AlertType.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>

namespace OstrelIot::TessalWebserver {

namespace GridNotificationValueHelper {

namespace {

TagValue date(std::optional<TimePoint> const& time, DateConvertType form) {
    return BasicTimePointHelper::convertDate(time, form);
}

// Read as std::stoull would (blanks, a sign, the digits); nothing readable
// or beyond 64 bits gives 0; the low 32 bits are the language id.
std::uint32_t languageId(std::string const& language) {
    // The index moves past blanks, one optional sign and the digits in turn, and whatever follows
    // the digits is ignored: " 7x" gives 7.
    std::size_t i = 0;
    while (i < language.size() && std::isspace(static_cast<unsigned char>(language[i]))) ++i;
    bool negative = false;
    if (i < language.size() && (language[i] == '+' || language[i] == '-')) {
        negative = language[i] == '-';
        ++i;
    }
    std::uint64_t number = 0;
    bool digits = false;
    for (; i < language.size() && std::isdigit(static_cast<unsigned char>(language[i])); ++i) {
        auto const digit = static_cast<std::uint64_t>(language[i] - '0');
        // Tested before multiplying, as unsigned arithmetic would wrap unnoticed. With
        // 1844674407370955161 read so far, a next digit 5 still fits (the 64-bit maximum), while a
        // 6 lowers the limit to 1844674407370955160 and gives 0.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        number = number * 10 + digit;
        digits = true;
    }
    // Tells text without digits, such as "", "-" or "default", from a real "0"; both end as
    // language 0.
    if (!digits) return 0;
    // Unsigned negation wraps modulo 2^64, so "-1" becomes 2^64 - 1 and the cast below leaves
    // 4294967295.
    if (negative) number = 0 - number;
    return static_cast<std::uint32_t>(number);
}

}  // namespace

// All getters share one signature, though only the three time columns use the date form and only
// "Text" uses the language. "Number" and "Instance" pass through double, which holds whole numbers
// exactly up to 2^53. The at() in "Type" throws for a type without a letter, and no caller here
// catches it.
std::unordered_map<std::string, Getter> const NOTIFICATION_COLUMN_VALUE_SUPPLIERS{
    {"Type",
     [](Alert const& a, DateConvertType, std::string const&) { return TagValue(AlertTypLetters.at(a.alertType)); }},
    {"Number", [](Alert const& a, DateConvertType,
                  std::string const&) { return TagValue(static_cast<double>(a.definitionNumber)); }},
    {"RegTime", [](Alert const& a, DateConvertType form, std::string const&) { return date(a.creationTime, form); }},
    {"AckTime", [](Alert const& a, DateConvertType form, std::string const&) { return date(a.acknowledgeTime, form); }},
    {"EndTime", [](Alert const& a, DateConvertType form, std::string const&) { return date(a.goneTime, form); }},
    {"Text", [](Alert const& a, DateConvertType,
                std::string const& language) { return TagValue(textInLanguage(a, language)); }},
    {"Comment", [](Alert const& a, DateConvertType, std::string const&) { return TagValue(a.comment); }},
    {"Instance",
     [](Alert const& a, DateConvertType, std::string const&) { return TagValue(static_cast<double>(a.id)); }},
    {"Group1", [](Alert const& a, DateConvertType, std::string const&) { return TagValue(a.group1); }},
    {"Group2", [](Alert const& a, DateConvertType, std::string const&) { return TagValue(a.group2); }},
    {"Group3", [](Alert const& a, DateConvertType, std::string const&) { return TagValue(a.group3); }},
    {"Group4", [](Alert const& a, DateConvertType, std::string const&) { return TagValue(a.group4); }},
};

std::string textInLanguage(Alert const& alert, std::string const& language) {
    // Unreadable language text arrives as 0, so both lookups then ask for the same key and a
    // missing text ends in "".
    if (auto it = alert.texts.find(languageId(language)); it != alert.texts.end()) return it->second;
    if (auto it = alert.texts.find(0); it != alert.texts.end()) return it->second;
    return {};
}

std::vector<TagValue> rowConvert(std::vector<std::string> const& columns, Alert const& alert, DateConvertType dateForm,
                                 std::string const& language) {
    std::vector<TagValue> row;
    row.reserve(columns.size());
    // Cells follow the order of the requested columns; a repeated name gives a repeated cell and
    // an unknown one still takes its place, so positions keep matching.
    for (auto const& column : columns) row.push_back(cellConvert(column, alert, dateForm, language));
    return row;
}

TagValue cellConvert(std::string const& column, Alert const& alert, DateConvertType dateForm,
                     std::string const& language) {
    auto const it = NOTIFICATION_COLUMN_VALUE_SUPPLIERS.find(column);
    return it == NOTIFICATION_COLUMN_VALUE_SUPPLIERS.end() ? TagValue{} : it->second(alert, dateForm, language);
}

ColumnValue valueOf(std::string const& column, Alert const& alert, std::string const& language) {
    auto const it = NOTIFICATION_COLUMN_VALUE_SUPPLIERS.find(column);
    if (it == NOTIFICATION_COLUMN_VALUE_SUPPLIERS.end()) return {};
    // The form is fixed so that comparisons don't depend on how a grid displays its dates.
    return it->second(alert, DateConvertType::Milliseconds, language);
}

}  // namespace GridNotificationValueHelper

namespace DmGridNotificationValueHelper {

// The same name can be a date under one header kind and a plain value under another: "ChangedOn"
// is converted for the default kind but not for recipes.
std::unordered_set<std::string> const DEFAULTHEADER_DATETIMECLOUMNS{"CreatedOn", "ChangedOn"};
std::unordered_set<std::string> const ORDER_DATETIMECLOUMNS{"SetupTime", "SpecifiedStart", "ExpectedEnd", "OrderStart",
                                                            "OrderEnd"};
std::unordered_set<std::string> const RECIPEHEADER_DATETIMECLOUMNS{"CreatedOn", "ReleasedOn", "UsedOn", "LockedOn",
                                                                   "DeletedOn"};
std::unordered_set<std::string> const NOHEADER_DATETIMECLOUMNS{};

// Returns a reference to one of the constant sets above, so a lookup per cell copies nothing.
// Header kinds without a case of their own use the default set.
std::unordered_set<std::string> const& dateColumns(DataHeaderType headerType) {
    switch (headerType) {
        case DataHeaderType::Order: return ORDER_DATETIMECLOUMNS;
        case DataHeaderType::Recipe: return RECIPEHEADER_DATETIMECLOUMNS;
        case DataHeaderType::NoHeader: return NOHEADER_DATETIMECLOUMNS;
        default: return DEFAULTHEADER_DATETIMECLOUMNS;
    }
}

TagValue getDataManagementValueFromColumnName(std::string const& column, DmItem const& item, DateConvertType dateForm,
                                              DataHeaderType headerType) {
    auto const it = item.values.find(column);
    // Checked before the date conversion, so a date column the record lacks stays empty instead of
    // showing the epoch.
    if (it == item.values.end()) return {};
    // Columns outside the header kind's set keep their stored type; only date columns must hold a
    // number.
    if (!dateColumns(headerType).contains(column)) return it->second;
    double const stored = it->second.get<double>();
    // Truncated to whole milliseconds. A record holds dates of the years
    // -32767 to 32767 (before 1970 included); a value beyond them or NaN
    // counts as the epoch rather than being converted with undefined
    // behaviour or written as a text of another year.
    std::int64_t const milliseconds = stored >= static_cast<double>(EARLIEST_DATE.time_since_epoch().count()) &&
                                              stored <= static_cast<double>(LATEST_DATE.time_since_epoch().count())
                                          ? static_cast<std::int64_t>(stored)
                                          : 0;
    return BasicTimePointHelper::convertDate(TimePoint{std::chrono::milliseconds(milliseconds)}, dateForm);
}

std::vector<TagValue> rowConvert(std::vector<std::string> const& columns, DmItem const& item, DateConvertType dateForm,
                                 DataHeaderType headerType) {
    std::vector<TagValue> row;
    row.reserve(columns.size());
    for (auto const& column : columns) {
        // Each cell is decided on its own, so one row can mix converted dates, stored values and
        // empty cells.
        row.push_back(getDataManagementValueFromColumnName(column, item, dateForm, headerType));
    }
    return row;
}

ColumnValue valueOf(std::string const& column, DmItem const& item, std::string const&) {
    // No header kind is passed in, so only the default date columns are converted here. A
    // "CreatedOn" stored as 1500.9 compares as 1500, whereas a "ReleasedOn" of 1500.9 compares as
    // stored.
    if (DEFAULTHEADER_DATETIMECLOUMNS.contains(column)) {
        return getDataManagementValueFromColumnName(column, item, DateConvertType::Milliseconds,
                                                    DataHeaderType::Default);
    }
    auto const it = item.values.find(column);
    return it == item.values.end() ? ColumnValue() : ColumnValue::stored(it->second);
}

}  // namespace DmGridNotificationValueHelper

}  // namespace OstrelIot::TessalWebserver
