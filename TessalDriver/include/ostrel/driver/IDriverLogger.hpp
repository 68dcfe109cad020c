#pragma once

#include <string>

// Logging of drivers. One instance per driver service run, shared by the
// driver and everything of it that logs; each line carries the service name.
class IDriverLogger {
public:
    virtual ~IDriverLogger() = default;
    virtual void info(std::string const& text) = 0;
    virtual void verbose(std::string const& text) = 0;
    virtual void warning(std::string const& text) = 0;
    virtual void error(std::string const& text) = 0;
};
