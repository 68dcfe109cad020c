#pragma once

#include "ostrel/core/TagValue.hpp"

#include <SQLiteCpp/Statement.h>

namespace OstrelIot {

// Binds a tag value as the statement's parameter: a text as text, a number
// as a real, a boolean as the integer 1 or 0, no value as NULL. A text is
// bound where it lies, without a copy: the value must outlive the
// statement's run (not a temporary made for the call).
void bindTagValue(SQLite::Statement& statement, int index, TagValue const& value);

// The value as a column holds it once bound: SQLite stores a NaN as NULL,
// so a NaN reads back as no value (the infinities stay what they are).
// Whatever is derived from a value that is stored (a row's checksum) must
// be derived from this form, or the stored row no longer matches it.
TagValue storedForm(TagValue value);

}  // namespace OstrelIot
