#pragma once

#include <chrono>

namespace OstrelIot {

// The longest one turn of bulk work on a database or file (a retention pass
// deleting old rows) holds a service's loop; the work goes on in later
// turns, with the loop's other work (tag batches, requests, scans) between
// them. A loop waits on the disk for a few milliseconds at most.
inline constexpr std::chrono::milliseconds LOOP_DISK_TURN{4};

}  // namespace OstrelIot
