#pragma once

#include "ostrel/core/TagValue.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::Scripter {

// A task of the pool; 0 stands for no task.
using TaskId = std::uint32_t;
// The operator session a task runs for; 0 is the global scope.
using SessionId = std::uint32_t;
inline constexpr SessionId GLOBAL_SESSION = 0;

// How a run ended: 1 "ok", 2 not run or failed (the text says why).
using OutComeId = int;
inline constexpr OutComeId OUTCOME_OK = 1;
inline constexpr OutComeId OUTCOME_FAILED = 2;
using OutcomeCallback = std::function<void(OutComeId, std::string const&)>;

// The tag access of a running script, always for the session of its task.
class IScriptTagUpdate {
public:
    virtual ~IScriptTagUpdate() = default;
    virtual TagValue getTagValue(std::string const& uniqueTagId, SessionId session) = 0;
    virtual bool setTagValue(std::string const& uniqueTagId, TagValue const& value, SessionId session) = 0;
    virtual bool registerTagIds(std::vector<std::string> const& ids, SessionId session) = 0;
    virtual bool getTagValues(std::unordered_map<std::string, TagValue>& values, SessionId session) = 0;
    virtual bool setTagValues(std::unordered_map<std::string, TagValue> const& values, SessionId session) = 0;
};

}  // namespace OstrelIot::Scripter
