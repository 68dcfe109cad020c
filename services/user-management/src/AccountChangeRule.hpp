#pragma once

#include "ostrel/core/LogText.hpp"
#include "UserDirectory.hpp"

#include <cstdint>

namespace OstrelIot::UserManagement {

// Whether `acting` (the user logged in on the operator session; null when
// nobody is) may turn `before` into `after` (null: the user does not exist
// before, or no longer after). An account can never be used to gain more
// than it holds: the acting user must hold every right and area that the
// changed user holds before and after the change, so nobody can make an
// account stronger than his own, nor change one that is stronger. The
// built-in accounts are changed only by themselves, and nobody sets his own
// password here without the old one ("/ChangeUserPassword"), so that a
// session left open does not give the account away, nor lifts the flags
// that make him change or age his password. A disabled acting user may
// change nothing, nor may one who has to change his password first. A refusal is logged
// with both names, within `refusedLines` (any session may ask).
bool mayChange(UserDirectory const& directory, UserDefinition const* acting, std::uint32_t sessionId,
               UserDefinition const* before, UserDefinition const* after, LogRepeatLimiter& refusedLines);

}  // namespace OstrelIot::UserManagement
