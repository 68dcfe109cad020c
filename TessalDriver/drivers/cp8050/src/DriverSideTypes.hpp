#pragma once

#include "ostrel/driver/DriverEnums.hpp"
#include "ostrel/driver/TagValue.hpp"

namespace OstrelIot::DriverCp8050 {

// The driver works with the drivers' value and code types, which have the
// names of the tag model's: inside the driver's namespace these win.
using ::IOType;
using ::TagState;
using ::TagType;
using ::TagValue;

}  // namespace OstrelIot::DriverCp8050
