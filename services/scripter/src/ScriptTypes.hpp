#pragma once

#include "ostrel/broker/IScripterService.hpp"
#include "ostrel/core/TagValue.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace OstrelIot::Scripter {

// A task of the pool; 0 stands for no task.
using TaskId = std::uint32_t;
// The operator session a task runs for; 0 is the global scope.
using SessionId = std::uint32_t;
inline constexpr SessionId GLOBAL_SESSION = 0;

// How a run ended: 1 "ok", 2 the script ran and failed (raised, or was
// ended), 3 nothing ran: the script or the function it names is refused or
// does not exist, or the engine stops. The text says why.
using OutComeId = int;
inline constexpr OutComeId OUTCOME_OK = 1;
inline constexpr OutComeId OUTCOME_FAILED = 2;
inline constexpr OutComeId OUTCOME_NOT_RUN = 3;
using OutcomeCallback = std::function<void(OutComeId, std::string const&)>;

// Tells the caller of a start what became of it, once: done when the first
// run starts (whatever the script does then, like a cyclic script's later
// runs), or why nothing ran. A call dropped untold (a stopped loop drops its
// jobs, a stop ends the task before its first run) says so, so that a client
// waiting for the answer gets one.
class CallOutcome {
public:
    explicit CallOutcome(IScripterService::Ran ran) : ran(std::move(ran)) {}
    CallOutcome(CallOutcome const&) = delete;
    CallOutcome& operator=(CallOutcome const&) = delete;
    ~CallOutcome() { tell({"the script was ended before it ran"}); }

    // Only the first counts.
    void tell(RequestOutcome const& outcome) {
        if (auto told = std::exchange(ran, nullptr)) told(outcome);
    }

private:
    IScripterService::Ran ran;
};
using CallOutcomePtr = std::shared_ptr<CallOutcome>;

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
