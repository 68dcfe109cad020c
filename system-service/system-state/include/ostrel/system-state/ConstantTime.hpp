#pragma once

// The comparison lives in core, where the project streamer's password check
// shares it.
#include "ostrel/core/ConstantTime.hpp"

namespace OstrelIot::SystemService {

using OstrelIot::equalInConstantTime;

}  // namespace OstrelIot::SystemService
