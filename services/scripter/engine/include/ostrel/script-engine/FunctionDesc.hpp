#pragma once

#include "ostrel/script-engine/SystemCallValue.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace OstrelIot::Scripter {

using SystemCallFunction = std::function<SystemCallValue(SystemCallValues&)>;

// Which native handler the engine runs for a function: the tag natives and
// the common handler of every system call.
enum class NativeKind {
    GetTagValue,
    SetTagValue,
    RegisterTagIds,
    GetTagValues,
    SetTagValues,
    SystemCall,
};

// A native function as the script context knows it. `functionValue` is the
// engine's id of the created function (0 until created) and the key of the
// function map.
struct FunctionDesc {
    std::string name;
    SystemCallFunction callable;
    NativeKind handler = NativeKind::SystemCall;
    std::uint32_t functionValue = 0;
};

}  // namespace OstrelIot::Scripter
