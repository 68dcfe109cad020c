#pragma once

#include "ostrel/core/WriterLanes.hpp"
#include "ostrel/driver/TagValue.hpp"

#include <cstdint>
#include <string>

// One write a driver is asked for, and who asks: the driver queues the
// writes of each writer apart (see PollDriverWriteQueue).
struct DriverWrite {
    std::string tagId;
    TagValue value;
    std::int32_t index = 0;
    // The project's own writers (services, scripts outside any session)
    // when not told otherwise.
    OstrelIot::WriterLane writer{};
};
