/*
 * Binds tag values to SQLite parameters by kind and normalises them to what SQLite stores.
 */
#include "ostrel/sqlite/TagValueBinding.hpp"

#include <cmath>

namespace OstrelIot {

void bindTagValue(SQLite::Statement& statement, int index, TagValue const& value) {
    if (value.isText()) {
        // SQLite keeps a pointer, so the text must outlive the statement's use of it.
        statement.bindNoCopy(index, value.get<std::string>());
    } else if (value.isNumber()) {
        statement.bind(index, value.get<double>());
    } else if (value.isBool()) {
        statement.bind(index, value.get<bool>() ? 1 : 0);
    } else {
        statement.bind(index);
    }
}

TagValue storedForm(TagValue value) {
    if (value.isNumber() && std::isnan(value.get<double>())) return TagValue{};
    return value;
}

}  // namespace OstrelIot
