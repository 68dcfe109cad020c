#pragma once

#include "ostrel/core/IService.hpp"
#include "ostrel/standins/CallRecorder.hpp"

#include <memory>
#include <string>

namespace OstrelIot::Standins {

// A new, not started stand-in for the service of that name; empty for a
// name that has no stand-in.
std::shared_ptr<IService> createStandin(std::string const& serviceName);

// The call record of a stand-in; throws std::logic_error for another service.
CallRecorder& recorderOf(IService& service);

}  // namespace OstrelIot::Standins
