#pragma once

#include "ostrel/script-engine/SystemCallValue.hpp"

#include <map>
#include <string_view>

namespace OstrelIot::Scripter::SystemCalls {

using SystemCallPointer = SystemCallValue (*)(SystemCallValues&);

// The system calls with an implementation of their own, by name.
std::map<std::string_view, SystemCallPointer> const& implementedSystemCalls();

}  // namespace OstrelIot::Scripter::SystemCalls
