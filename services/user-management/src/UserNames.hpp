#pragma once

#include <array>
#include <string>
#include <string_view>

namespace OstrelIot::UserManagement {

// What makes a new user's name one that operators and logins cannot tell
// from an existing one. A login matches names without regard to case, and
// an operator picking "admin" from a list does not see a trailing blank, a
// dotless "ı", a full-width "ａ" or an "rn" for "m": a user named so could
// pass for another in every list and log line.

// Why the name cannot be a new user's name at all, empty when it can: text
// that is no UTF-8; white space at either end (any Unicode white space,
// no-break spaces too); a control character anywhere (C0, DEL, C1: a NUL
// ends the name where C strings and many screens read it, an escape
// sequence rewrites the terminal of whoever lists the users); a line or
// paragraph separator; a character that steers the writing direction (a
// right-to-left override shows "\u202Enimda" as "admin"); a format
// character that shows nothing and that the look-alike comparison keeps.
// The reason names the character by its code point.
std::string nameFault(std::string_view name);

// The form two names are compared in: folded by compatibility and case
// (ICU's NFKC with case folding: a full-width "ＡＤＭＩＮ", a mathematical
// bold "𝐚" or a circled "ⓐ" are the letters they show, "STRASSE" and
// "straße" are alike, and the characters shown as nothing, a zero-width
// joiner or a soft hyphen, are left out), small capitals read as their
// letters ("ᴀdmin"), reduced to the skeleton of Unicode's confusable
// characters ("admın" and "admin" are alike) and without the marks set on
// letters ("ADMİN" and "admin" are alike, and so are "café" and "cafe").
// Text that is no UTF-8 is compared as it is.
std::string lookAlikeKey(std::string_view name);
// The keys a name is compared by: lookAlikeKey of the name, of its skeleton
// as written and of the skeleton of the name in capitals (before case
// folding, capitals are compared as the capitals they look like). Two names
// look alike when a key of one is a key of the other.
using LookAlikeKeys = std::array<std::string, 3>;
LookAlikeKeys lookAlikeKeys(std::string_view name);
bool lookAlike(LookAlikeKeys const& a, LookAlikeKeys const& b);

}  // namespace OstrelIot::UserManagement
