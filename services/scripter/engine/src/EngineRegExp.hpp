#pragma once

#include <string>

namespace OstrelIot::Scripter {

enum class RegExpOutcome { Match, NoMatch, BadPattern, Stopped, NoEngine };

struct RegExpResult {
    RegExpOutcome outcome;
    std::string message;
};

// Searches the pattern anywhere in the text with the engine's own RegExp, on
// the engine of the native call in progress on this thread. The engine's
// matcher is iterative and the loop guard can stop it.
RegExpResult searchWithEngineRegExp(std::string const& text, std::string const& pattern);

// Thrown through a system call when the engine stopped the script inside it
// (loop guard, heap limit): the native then ends the script in turn.
struct ScriptStopped {};

}  // namespace OstrelIot::Scripter
