#pragma once

#include <string>
#include <string_view>

namespace OstrelIot::UserManagement {

// What makes a new user's name one that operators and logins cannot tell
// from an existing one. A login matches names without regard to case, and
// an operator picking "admin" from a list does not see a trailing blank, a
// dotless "ı" or an "rn" for "m": a user named so could pass for another
// in every list and log line.

// Whether the name begins or ends with white space (any Unicode white
// space, no-break spaces too).
bool hasOuterWhiteSpace(std::string_view name);

// The form two names are compared in: folded by case (ICU's full case
// folding, so "STRASSE" and "straße" are alike) and reduced to the
// skeleton of Unicode's confusable characters ("admın" and "admin" are
// alike), without the characters shown as nothing (a zero-width joiner, a
// soft hyphen) and without the marks set on letters ("ADMİN" and "admin"
// are alike, and so are "café" and "cafe"). Text that is no UTF-8 is
// compared as it is.
std::string lookAlikeKey(std::string_view name);

}  // namespace OstrelIot::UserManagement
