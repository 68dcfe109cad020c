#pragma once

#include "ostrel/core/TagValue.hpp"

namespace OstrelIot::SystemService {

// Sets the level of the process-wide logger from the global key "logLevel"
// ("error", "warning", "info" or "verbose"; anything else is reported and
// gives "info").
void configureLogLevel(ConfigurationMap const& globalConfiguration);

}  // namespace OstrelIot::SystemService
