#pragma once

#include "ostrel/core/TagValue.hpp"
#include "ostrel/script-engine/SystemCallValue.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace OstrelIot::Scripter {

// What the natives reach of the script context: the callables behind the
// function ids ...
class IScriptInterop {
public:
    virtual ~IScriptInterop() = default;
    virtual SystemCallValue runFnc(std::uint32_t functionValue, SystemCallValues& values) = 0;
};

// ... and the bulk tag access of the stub classes.
class IScriptTagInterop {
public:
    virtual ~IScriptTagInterop() = default;
    virtual bool getTagValues(std::unordered_map<std::string, TagValue>& values) = 0;
    virtual bool setTagValues(std::unordered_map<std::string, TagValue> const& values) = 0;
};

}  // namespace OstrelIot::Scripter
