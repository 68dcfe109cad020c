/*
 * Turns the JSON filters and sorts of a grid into Filter and Sort lists, measures them, tests
 * values against a filter, and puts cell values and whole queries in order. Parsing checks its
 * limits as it goes and throws on a breach, so a caller gets a complete list or an exception. The
 * executor judges a single value against a single condition; sub-filters and connectors are not
 * its concern. Cell values are compared for sorting rows, whereas filter and sort lists are
 * compared as keys: two lists count as the same query when neither is less. No state is kept
 * between calls.
 */
#include "GridQuery.hpp"

#include "ostrel/core/TagValueConverter.hpp"
#include "ostrel/core/WeakTagValueComparatorHelper.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace OstrelIot::TessalWebserver {

namespace {

// Names are matched exactly, case included. The lookup uses at(), so an unknown name throws
// std::out_of_range instead of falling back to a default type.
std::unordered_map<std::string, FilterType> const FILTER_TYPES{
    {"Equal", FilterType::Equal},
    {"NotEqual", FilterType::NotEqual},
    {"Smaller", FilterType::Smaller},
    {"Bigger", FilterType::Bigger},
    {"SmallerEqual", FilterType::SmallerEqual},
    {"BiggerEqual", FilterType::BiggerEqual},
    {"Null", FilterType::Null},
    {"NotNull", FilterType::NotNull},
    {"Like", FilterType::Like},
    {"NotLike", FilterType::NotLike},
    {"StartsWith", FilterType::StartsWith},
    {"StartsNotWith", FilterType::StartsNotWith},
    {"EndsWith", FilterType::EndsWith},
    {"EndsNotWith", FilterType::EndsNotWith},
    {"Between", FilterType::Between},
};

std::unordered_map<std::string, SubFilterConnector> const SUB_FILTER_CONNECTORS{
    {"AND", SubFilterConnector::And},
    {"OR", SubFilterConnector::Or},
};

// Only text counts. An absent value, a number or a bool lies inside the Filter itself, which
// bytesOf already covers with sizeof.
std::size_t textBytes(std::optional<TagValue> const& value) {
    return value && value->isText() ? std::get<std::string>(value->value).size() : 0;
}

// The value's text is measured before it is copied out of the request.
std::optional<TagValue> readFilterValue(nlohmann::json const& json) {
    if (json.is_string() && json.get_ref<std::string const&>().size() > FilterParser::MAX_FILTER_VALUE_BYTES) {
        throw std::length_error("Filter value too long");
    }
    return TagValueConverter::fromJson(json);
}

// Recursive: depth is the nesting level of this array, 0 for the outermost, and total is one
// running count shared by the whole tree. JSON that is not an array gives an empty list, not an
// error.
std::vector<Filter> parseFilters(nlohmann::json const& json, std::size_t depth, std::size_t& total) {
    std::vector<Filter> filters;
    if (!json.is_array()) return filters;
    if (depth >= FilterParser::MAX_DEPTH) {
        throw std::invalid_argument("Filters nested too deeply");
    }
    // Counted before the reserve below, so an oversized array is refused before room is made for
    // it. Three filters of which the first has two sub-filters bring total to 3, then to 5.
    total += json.size();
    if (total > FilterParser::MAX_FILTERS) {
        throw std::invalid_argument("Too many filters");
    }
    filters.reserve(json.size());
    for (auto const& element : json) {
        Filter& filter = filters.emplace_back();
        // An element that is not an object still leaves a default Filter in the list, so the
        // result has as many entries as the array.
        if (!element.is_object()) continue;
        if (auto it = element.find("ColumnName"); it != element.end()) {
            filter.columnName = it->get<std::string>();
            if (filter.columnName.size() > FilterParser::MAX_FILTER_VALUE_BYTES) {
                throw std::length_error("Filter column name too long");
            }
        }
        if (auto it = element.find("FilterValue"); it != element.end()) {
            filter.filterValue = readFilterValue(*it);
        }
        if (auto it = element.find("SecondFilterValue"); it != element.end()) {
            filter.secondFilterValue = readFilterValue(*it);
        }
        if (auto it = element.find("FilterType"); it != element.end()) {
            filter.filterType = FILTER_TYPES.at(it->get<std::string>());
        }
        if (auto it = element.find("SubFilterConnector"); it != element.end()) {
            filter.subFilterConnector = SUB_FILTER_CONNECTORS.at(it->get<std::string>());
        }
        if (auto it = element.find("SubFilters"); it != element.end()) {
            filter.subFilters = parseFilters(*it, depth + 1, total);
        }
    }
    return filters;
}

// Gives values of different kinds a fixed order: no value, then bools, then numbers, then the
// rest.
int kindRank(TagValue const& value) {
    if (!value.hasValue) return 0;
    if (value.isBool()) return 1;
    if (value.isNumber()) return 2;
    return 3;
}

template <class V>
int threeWay(V const& x, V const& y) {
    if (x < y) return -1;
    if (y < x) return 1;
    return 0;
}

int compareNumbers(double x, double y) {
    bool const xNan = std::isnan(x);
    bool const yNan = std::isnan(y);
    // NaN sorts before every number and equals another NaN. With a plain < it would seem equal to
    // every number, and sorting needs a consistent order. For x NaN and y 3 this is
    // threeWay(false, true), which is -1.
    if (xNan || yNan) return threeWay(!xNan, !yNan);
    return threeWay(x, y);
}

// Numbers in full precision: the usual six significant digits would make
// 1234567 and 1234568 one query, and one grid would show the other's rows.
std::string keyText(TagValue const& value) { return value.exactText(); }

// An absent value comes before a present one, and two absent ones are equal. Present values are
// ordered by their text, which suits a key but is not numeric order.
int compareOptional(std::optional<TagValue> const& a, std::optional<TagValue> const& b) {
    if (!a || !b) return threeWay(a.has_value(), b.has_value());
    return keyText(*a).compare(keyText(*b));
}

// Declared ahead because lists and filters compare each other recursively through their
// sub-filters.
int compareFilter(Filter const& a, Filter const& b);

int compareFilterLists(std::vector<Filter> const& a, std::vector<Filter> const& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (int const r = compareFilter(a[i], b[i])) return r;
    }
    // Reached when the shorter list is a prefix of the longer; the shorter one comes first.
    return threeWay(a.size(), b.size());
}

// The order of the fields is arbitrary, but a field left out would make filters that differ only
// there the same key.
int compareFilter(Filter const& a, Filter const& b) {
    if (int const r = compareFilterLists(a.subFilters, b.subFilters)) return r;
    if (int const r = threeWay(a.filterType, b.filterType)) return r;
    if (int const r = a.columnName.compare(b.columnName)) return r;
    if (int const r = compareOptional(a.filterValue, b.filterValue)) return r;
    if (int const r = compareOptional(a.secondFilterValue, b.secondFilterValue)) return r;
    return threeWay(a.subFilterConnector, b.subFilterConnector);
}

}  // namespace

std::vector<Filter> FilterParser::parse(nlohmann::json const& json) {
    std::size_t total = 0;
    return parseFilters(json, 0, total);
}

std::size_t FilterParser::bytesOf(std::vector<Filter> const& filters) {
    std::size_t bytes = 0;
    for (auto const& filter : filters) {
        bytes += sizeof(Filter) + filter.columnName.size() + textBytes(filter.filterValue) +
                 textBytes(filter.secondFilterValue) + bytesOf(filter.subFilters);
    }
    return bytes;
}

// Nested filters included, which gives the same number that parse held against MAX_FILTERS.
std::size_t FilterParser::countOf(std::vector<Filter> const& filters) {
    std::size_t count = filters.size();
    for (auto const& filter : filters) count += countOf(filter.subFilters);
    return count;
}

std::vector<Sort> SortParser::parse(nlohmann::json const& json) {
    std::vector<Sort> sorts;
    if (!json.is_array()) return sorts;
    if (json.size() > MAX_SORTS) throw std::invalid_argument("Too many sorts");
    sorts.reserve(json.size());
    for (auto const& element : json) {
        Sort& sort = sorts.emplace_back();
        // Stricter than the filters: at() throws when the key is missing or the element is not an
        // object.
        sort.columnName = element.at("ColumnName").get<std::string>();
        if (sort.columnName.size() > FilterParser::MAX_FILTER_VALUE_BYTES) {
            throw std::length_error("Sort column name too long");
        }
        auto const& descending = element.at("Descending");
        // Only a JSON true sorts descending; 1 or "true" gives ascending.
        sort.sortType = descending.is_boolean() && descending.get<bool>() ? SortType::Descending : SortType::Ascending;
    }
    return sorts;
}

// The negated types are exact complements of their counterparts, so a value passes exactly one of
// each pair. Bigger and BiggerEqual are likewise derived from smaller and equal, so a value for
// which both are false passes both.
bool FilterExecutor::filter(FilterType type, TagValue const& value, std::optional<TagValue> const& filterValue,
                            std::optional<TagValue> const& secondFilterValue) const {
    using C = WeakTagValueComparatorHelper;
    switch (type) {
        case FilterType::Equal: return C::equal(value, filterValue);
        case FilterType::NotEqual: return !C::equal(value, filterValue);
        case FilterType::Smaller: return C::smaller(value, filterValue);
        case FilterType::Bigger: return !C::smaller(value, filterValue) && !C::equal(value, filterValue);
        case FilterType::SmallerEqual: return C::smaller(value, filterValue) || C::equal(value, filterValue);
        case FilterType::BiggerEqual: return !C::smaller(value, filterValue);
        case FilterType::Null: return !value.hasValue;
        case FilterType::NotNull: return value.hasValue;
        case FilterType::Like: return C::like(value, filterValue);
        case FilterType::NotLike: return !C::like(value, filterValue);
        case FilterType::StartsWith: return C::startsWith(value, filterValue);
        case FilterType::StartsNotWith: return !C::startsWith(value, filterValue);
        case FilterType::EndsWith: return C::endsWith(value, filterValue);
        case FilterType::EndsNotWith: return !C::endsWith(value, filterValue);
        case FilterType::Between:
            // Only three numbers are tested; NaN lies in no range.
            if (!value.isNumber() || !filterValue || !filterValue->isNumber() || !secondFilterValue ||
                !secondFilterValue->isNumber()) {
                // The item passes when the value or either bound is not a number, so a half-filled
                // range hides nothing.
                return true;
            }
            // Both ends belong to the range: 5 lies between 5 and 10. Bounds given in reverse, 10
            // and 5, admit no number.
            return std::get<double>(filterValue->value) <= std::get<double>(value.value) &&
                   std::get<double>(value.value) <= std::get<double>(secondFilterValue->value);
    }
    return true;
}

// Negative, zero or positive as a sorts before, with or after b. Kinds are compared first, so the
// branches below see two values of equal rank. Text is compared byte by byte, which puts "Z"
// before "a".
int compareColumnValues(TagValue const& a, TagValue const& b, SortType sortType) {
    int r = 0;
    int const rankA = kindRank(a);
    int const rankB = kindRank(b);
    if (rankA != rankB) {
        r = threeWay(rankA, rankB);
    } else if (a.isText()) {
        r = threeWay(std::string_view(std::get<std::string>(a.value)),
                     std::string_view(std::get<std::string>(b.value)));
    } else if (a.isNumber()) {
        r = compareNumbers(std::get<double>(a.value), std::get<double>(b.value));
    } else if (a.isBool()) {
        r = threeWay(std::get<bool>(a.value), std::get<bool>(b.value));
    }
    // Descending reverses the order of the kinds too, so rows without a value move from the front
    // to the end.
    return sortType == SortType::Descending ? -r : r;
}

bool filtersLess(std::vector<Filter> const& a, std::vector<Filter> const& b) { return compareFilterLists(a, b) < 0; }

// Position matters: sorting by A then B is a different key from B then A. The first difference
// decides, by column name and then direction; otherwise the shorter list is less.
bool sortsLess(std::vector<Sort> const& a, std::vector<Sort> const& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (int const r = a[i].columnName.compare(b[i].columnName)) return r < 0;
        if (a[i].sortType != b[i].sortType) return a[i].sortType < b[i].sortType;
    }
    return a.size() < b.size();
}

}  // namespace OstrelIot::TessalWebserver
