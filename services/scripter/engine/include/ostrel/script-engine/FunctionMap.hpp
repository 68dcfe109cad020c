#pragma once

#include "ostrel/script-engine/FunctionDesc.hpp"

#include <cstdint>
#include <map>

namespace OstrelIot::Scripter {

// The script context's natives that run a callable, by engine function id.
// `run` is the runner every native call goes through: a parameter error of a
// system call becomes its error value and a log line naming the function.
class FunctionMap {
public:
    // Inserts the desc under its function id, or overwrites the entry there.
    void registerFunction(FunctionDesc desc);
    SystemCallValue run(std::uint32_t functionValue, SystemCallValues& values) const;

    std::map<std::uint32_t, FunctionDesc>& entries() { return functions; }
    std::map<std::uint32_t, FunctionDesc> const& entries() const { return functions; }

private:
    std::map<std::uint32_t, FunctionDesc> functions;
};

}  // namespace OstrelIot::Scripter
