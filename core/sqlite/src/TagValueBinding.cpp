#include "ostrel/sqlite/TagValueBinding.hpp"

namespace OstrelIot {

void bindTagValue(SQLite::Statement& statement, int index, TagValue const& value) {
    if (value.isText()) {
        statement.bindNoCopy(index, value.get<std::string>());
    } else if (value.isNumber()) {
        statement.bind(index, value.get<double>());
    } else if (value.isBool()) {
        statement.bind(index, value.get<bool>() ? 1 : 0);
    } else {
        statement.bind(index);
    }
}

}  // namespace OstrelIot
