#pragma once

#include <string>

namespace OstrelIot {

// What a request to another service did, told to its caller once it is
// over: done, or why not, in words the caller can hand to the one who asked
// (a record or a tag by its name, not by an id of ours). A screen that is
// only told "not done" cannot say what to change.
struct RequestOutcome {
    std::string refusal;
    bool done() const { return refusal.empty(); }
};

}  // namespace OstrelIot
