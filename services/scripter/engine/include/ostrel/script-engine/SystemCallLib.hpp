#pragma once

#include "ostrel/script-engine/FunctionDesc.hpp"
#include "ostrel/script-engine/SystemCallValue.hpp"

#include <string>
#include <vector>

namespace OstrelIot::Scripter::SystemCalls {

// One named function that scripts can call.
struct SystemCallLibEntry {
    std::string name;
    bool implemented;
    SystemCallFunction function;
    int group;
};

// The fixed table of the 233 system calls, in their documented order. The
// calls without an implementation accept anything and answer 0.
class SystemCallLib {
public:
    static SystemCallValue const NoError;

    SystemCallLib();
    std::vector<SystemCallLibEntry> const& entries() const { return libraryEntries; }
    static SystemCallValue notImplemented(SystemCallValues values);

private:
    std::vector<SystemCallLibEntry> libraryEntries;
};

}  // namespace OstrelIot::Scripter::SystemCalls
