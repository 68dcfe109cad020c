#pragma once

#include "GridQuery.hpp"

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/BasicTimePointHelper.hpp"
#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/core/DmItem.hpp"
#include "ostrel/core/TagValue.hpp"

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace OstrelIot::TessalWebserver {

// The named columns of an alert in the operator's alert grids.
namespace GridNotificationValueHelper {

using Getter = std::function<TagValue(Alert const&, DateConvertType, std::string const& language)>;

extern std::unordered_map<std::string, Getter> const NOTIFICATION_COLUMN_VALUE_SUPPLIERS;

// The alert's text in a language given as decimal text ("default" and
// other texts without digits select language 0), else its text of
// language 0, else "".
std::string textInLanguage(Alert const& alert, std::string const& language);

// One value per column; a column the table lacks has no value. Throws
// std::out_of_range for an alert type without a letter.
std::vector<TagValue> rowConvert(std::vector<std::string> const& columns, Alert const& alert, DateConvertType dateForm,
                                 std::string const& language);
// The value of one column, as rowConvert gives it.
TagValue cellConvert(std::string const& column, Alert const& alert, DateConvertType dateForm,
                     std::string const& language);

// What filters and sorts compare: times as milliseconds.
ColumnValue valueOf(std::string const& column, Alert const& alert, std::string const& language);

}  // namespace GridNotificationValueHelper

// The columns of a record in the operator's record grids.
namespace DmGridNotificationValueHelper {

extern std::unordered_set<std::string> const DEFAULTHEADER_DATETIMECLOUMNS;
extern std::unordered_set<std::string> const ORDER_DATETIMECLOUMNS;
extern std::unordered_set<std::string> const RECIPEHEADER_DATETIMECLOUMNS;
extern std::unordered_set<std::string> const NOHEADER_DATETIMECLOUMNS;

std::unordered_set<std::string> const& dateColumns(DataHeaderType headerType);

// The stored value; in a date column of the header kind the stored
// milliseconds in the date form. Throws std::logic_error when a date column
// holds no number.
TagValue getDataManagementValueFromColumnName(std::string const& column, DmItem const& item, DateConvertType dateForm,
                                              DataHeaderType headerType);

std::vector<TagValue> rowConvert(std::vector<std::string> const& columns, DmItem const& item, DateConvertType dateForm,
                                 DataHeaderType headerType);

// What filters and sorts compare: the Default kind's dates as milliseconds,
// every other column the record's stored value itself.
ColumnValue valueOf(std::string const& column, DmItem const& item, std::string const& language);

}  // namespace DmGridNotificationValueHelper

}  // namespace OstrelIot::TessalWebserver
