#pragma once

#include "ostrel/core/TagValue.hpp"

#include <SQLiteCpp/Statement.h>

namespace OstrelIot {

// Binds a tag value as the statement's parameter: a text as text, a number
// as a real, a boolean as the integer 1 or 0, no value as NULL. A text is
// bound where it lies, without a copy: the value must outlive the
// statement's run (not a temporary made for the call).
void bindTagValue(SQLite::Statement& statement, int index, TagValue const& value);

}  // namespace OstrelIot
