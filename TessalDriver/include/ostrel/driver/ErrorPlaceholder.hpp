#pragma once

#include "ostrel/driver/DriverTagDefinition.hpp"
#include "ostrel/driver/TagValue.hpp"

// The value a tag shows with its error state while its driver cannot read
// it: 0, false or no text, of the whole tag (an array) or of one element.
TagValue errorPlaceholder(DriverTagDefinition const& definition, bool wholeTag);
