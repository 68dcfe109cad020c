/*
 * Hands each driver message to spdlog with the driver's name in front; the text goes in as an
 * argument, so braces in it print unchanged.
 */
#include "ostrel/driver/DriverLogger.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot {

void DriverLogger::info(std::string const& text) { spdlog::info("{}: {}", driverName, text); }

void DriverLogger::verbose(std::string const& text) { spdlog::debug("{}: {}", driverName, text); }

void DriverLogger::warning(std::string const& text) { spdlog::warn("{}: {}", driverName, text); }

void DriverLogger::error(std::string const& text) { spdlog::error("{}: {}", driverName, text); }

}  // namespace OstrelIot
