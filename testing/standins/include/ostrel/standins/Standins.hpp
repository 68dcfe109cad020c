#pragma once

#include "ostrel/core/IService.hpp"

#include <memory>
#include <string>

namespace OstrelIot::Standins {

// A new, not started stand-in for the service of that name; empty for a
// name that has no stand-in.
std::shared_ptr<IService> createStandin(std::string const& serviceName);

}  // namespace OstrelIot::Standins
