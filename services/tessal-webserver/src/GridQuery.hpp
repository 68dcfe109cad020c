#pragma once

#include "ostrel/core/TagValue.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::TessalWebserver {

// The filters and sort orders of the operator front end's grid queries, and
// how one item is tested against them and two items are ordered. Column
// values always come from the grid's value supplier, never from the items.

enum class FilterType : std::int32_t {
    Equal = 0,
    NotEqual = 1,
    Smaller = 2,
    Bigger = 3,
    SmallerEqual = 4,
    BiggerEqual = 5,
    Null = 6,
    NotNull = 7,
    Like = 8,
    NotLike = 9,
    StartsWith = 10,
    StartsNotWith = 11,
    EndsWith = 12,
    EndsNotWith = 13,
    Between = 14,
};

enum class SubFilterConnector : std::int32_t { And = 0, Or = 1 };

enum class SortType : std::int32_t { Ascending = 0, Descending = 1 };

struct Filter {
    std::vector<Filter> subFilters;
    // A front end that leaves out the type or the connector gets "Equal" and
    // "AND": the browser never sends such a filter, and a fixed value keeps
    // the query key of equal requests equal.
    FilterType filterType = FilterType::Equal;
    std::string columnName;
    std::optional<TagValue> filterValue;
    // The upper bound of "Between".
    std::optional<TagValue> secondFilterValue;
    SubFilterConnector subFilterConnector = SubFilterConnector::And;
};

struct Sort {
    std::string columnName;
    SortType sortType = SortType::Ascending;
};

class FilterParser {
public:
    // Filters nest; deeper than this the request is refused, so that a
    // crafted body cannot exhaust the stack of the parser or of the filter.
    static constexpr std::size_t MAX_DEPTH = 64;
    // Every item of a view is tested against every filter: the filters of
    // one query, nested ones included, are bounded too.
    static constexpr std::size_t MAX_FILTERS = 1024;
    // A value to compare with is a word or a number a screen shows; a longer
    // one is refused, since every open view keeps its filters.
    static constexpr std::size_t MAX_FILTER_VALUE_BYTES = 4 * 1024;

    // Anything but an array gives no filters. Throws on an unknown type or
    // connector name, a member of the wrong kind, nesting beyond MAX_DEPTH,
    // more than MAX_FILTERS filters and a column name or value longer than
    // MAX_FILTER_VALUE_BYTES.
    static std::vector<Filter> parse(nlohmann::json const& json);
    // What the filters hold in memory, nested ones and texts included.
    static std::size_t bytesOf(std::vector<Filter> const& filters);
    // How many filters there are, nested ones included.
    static std::size_t countOf(std::vector<Filter> const& filters);
};

class SortParser {
public:
    static constexpr std::size_t MAX_SORTS = 64;

    // Anything but an array gives no sorts; every element needs "ColumnName"
    // (text) and "Descending" (only the JSON true sorts descending). More
    // than MAX_SORTS entries are refused.
    static std::vector<Sort> parse(nlohmann::json const& json);
};

class FilterExecutor {
public:
    // Whether a column value passes one filter's own test.
    bool filter(FilterType type, TagValue const& value, std::optional<TagValue> const& filterValue,
                std::optional<TagValue> const& secondFilterValue) const;
};

// Orders two column values of one sort entry: -1, 0 or 1 for ascending,
// reversed for descending. Values of one kind compare by their content
// (texts byte-wise, false before true, NaN before every other number); values
// of different kinds, a missing value counting as a kind, compare by the
// kind's rank: no value, Boolean, number, text. That keeps the order a
// strict weak order, which the sorts and binary searches of the views need.
int compareColumnValues(TagValue const& a, TagValue const& b, SortType sortType);

// The query key of a view is ordered field by field; two values compare by
// their text form, so the number 1 and the text "1" are one query.
bool filtersLess(std::vector<Filter> const& a, std::vector<Filter> const& b);
bool sortsLess(std::vector<Sort> const& a, std::vector<Sort> const& b);

// A column's value as the filters and sorts read it: the item's own stored
// value where the item holds it as it is, else one made for the reading. A
// record's text can be hundreds of KiB, and every change and every new view
// tests it against each filter of each open view: it is read where it lies,
// never copied per test. A stored value is read only while its item lives.
class ColumnValue {
public:
    ColumnValue() = default;
    ColumnValue(TagValue made) : made(std::move(made)) {}
    static ColumnValue stored(TagValue const& value) {
        ColumnValue column;
        column.held = &value;
        return column;
    }

    TagValue const& get() const { return held ? *held : made; }

private:
    TagValue made;
    TagValue const* held = nullptr;
};

template <class T>
using ValueSupplier = std::function<ColumnValue(std::string const& column, T const& item, std::string const& language)>;

// Tests an item against a query's filters: every top-level filter must pass;
// a filter with sub-filters passes by those alone, evaluated left to right
// with short-circuit and without precedence of AND over OR.
template <class T>
class GridFilter {
public:
    ValueSupplier<T> valueSupplier;

    bool filter(T const& item, std::vector<Filter> const& filters, std::string const& language) const {
        for (auto const& entry : filters) {
            bool const passes = entry.subFilters.empty() ? ownTest(item, entry, language)
                                                         : filterBySubFilter(item, entry.subFilters, language);
            if (!passes) return false;
        }
        return true;
    }

    // Each element contributes its own test and, when it has sub-filters,
    // their result joined by its own connector; consecutive elements are
    // joined by the connector of the later one.
    bool filterBySubFilter(T const& item, std::vector<Filter> const& subFilters, std::string const& language) const {
        bool accumulated = true;
        bool first = true;
        auto join = [&](SubFilterConnector connector, auto&& next) {
            if (first) {
                accumulated = next();
                first = false;
            } else if (connector == SubFilterConnector::Or) {
                accumulated = accumulated || next();
            } else {
                accumulated = accumulated && next();
            }
        };
        for (auto const& entry : subFilters) {
            join(entry.subFilterConnector, [&] { return ownTest(item, entry, language); });
            if (!entry.subFilters.empty()) {
                join(entry.subFilterConnector, [&] { return filterBySubFilter(item, entry.subFilters, language); });
            }
        }
        return accumulated;
    }

private:
    bool ownTest(T const& item, Filter const& entry, std::string const& language) const {
        return FilterExecutor{}.filter(entry.filterType, valueSupplier(entry.columnName, item, language).get(),
                                       entry.filterValue, entry.secondFilterValue);
    }
};

}  // namespace OstrelIot::TessalWebserver
