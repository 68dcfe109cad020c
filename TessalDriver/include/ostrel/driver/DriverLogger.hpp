#pragma once

#include "ostrel/driver/IDriverLogger.hpp"

#include <string>

namespace OstrelIot {

// The drivers' log lines on the process logger, each starting with the
// driver service's name.
class DriverLogger final : public IDriverLogger {
public:
    explicit DriverLogger(std::string driverName) : driverName(std::move(driverName)) {}

    void info(std::string const& text) override;
    void verbose(std::string const& text) override;
    void warning(std::string const& text) override;
    void error(std::string const& text) override;

private:
    std::string driverName;
};

}  // namespace OstrelIot
