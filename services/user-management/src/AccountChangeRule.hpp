#pragma once

#include "ostrel/core/LogText.hpp"
#include "UserDirectory.hpp"

#include <cstdint>
#include <string_view>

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
// Whether `acting` may change any user at all: logged in, enabled and not
// held to change his password first. Judged before the target is looked up,
// so that a session that may change nobody learns nothing of which user ids
// exist. `target` names the target for the log line of a refusal.
bool mayAct(UserDefinition const* acting, std::uint32_t sessionId, std::string_view target,
            LogRepeatLimiter& refusedLines);

bool mayChange(UserDirectory const& directory, UserDefinition const* acting, std::uint32_t sessionId,
               UserDefinition const* before, UserDefinition const* after, LogRepeatLimiter& refusedLines);

}  // namespace OstrelIot::UserManagement
