// The grid query's filters and sort orders under libFuzzer: a body as the
// operator front end sends it ({"Filter": [...], "Sort": [...]}) is parsed,
// its filters are applied to a few rows and the rows are sorted by its sort
// orders. The orders must stay strict weak orders (the views sort and search
// with them): a row never sorts before itself.
#include "GridQuery.hpp"

#include "ostrel/core/JsonBody.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver;

namespace {

// Every kind of column value: none, flags, numbers (NaN and infinities
// included) and texts.
std::vector<TagValue> const VALUES = {
    TagValue(),
    TagValue(false),
    TagValue(true),
    TagValue(0.0),
    TagValue(-1.5),
    TagValue(1e300),
    TagValue(std::numeric_limits<double>::quiet_NaN()),
    TagValue(std::numeric_limits<double>::infinity()),
    TagValue(""),
    TagValue("pump"),
    TagValue("Pump 1"),
    TagValue("%_*"),
    TagValue("\xc3\xa4\xff"),
};

using Row = std::size_t;

TagValue columnValue(std::string const& column, Row const& row, std::string const&) {
    return VALUES[(row + column.size()) % VALUES.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const body = parseJsonBodyOrDiscarded(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!body.is_object()) return 0;
    std::vector<Filter> filters;
    std::vector<Sort> sorts;
    try {
        if (auto const found = body.find("Filter"); found != body.end()) filters = FilterParser::parse(*found);
        if (auto const found = body.find("Sort"); found != body.end()) sorts = SortParser::parse(*found);
    } catch (std::exception const&) {
        return 0;
    }
    if (filtersLess(filters, filters) || sortsLess(sorts, sorts)) std::abort();

    GridFilter<Row> grid;
    grid.valueSupplier = columnValue;
    std::vector<Row> rows;
    for (Row row = 0; row < 2 * VALUES.size(); ++row) {
        if (grid.filter(row, filters, "en")) rows.push_back(row);
    }
    auto const less = [&](Row a, Row b) {
        for (auto const& sort : sorts) {
            int const order = compareColumnValues(columnValue(sort.columnName, a, "en"),
                                                  columnValue(sort.columnName, b, "en"), sort.sortType);
            if (order != 0) return order < 0;
        }
        return false;
    };
    for (Row row : rows) {
        if (less(row, row)) std::abort();
    }
    std::sort(rows.begin(), rows.end(), less);
    if (!std::is_sorted(rows.begin(), rows.end(), less)) std::abort();
    return 0;
}
