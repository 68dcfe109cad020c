#pragma once

#include <atomic>
#include <cstdint>

namespace OstrelIot::SystemService {

// The bound ports of the system-state web servers, shared by those servers
// (writers) and the broker (reader on any service thread). 0 until the
// matching server listens. Atomic because writer and readers run on
// different threads.
struct WebserverPortStore {
    std::atomic<std::uint16_t> httpPort{0};
    std::atomic<std::uint16_t> httpsPort{0};
};

}  // namespace OstrelIot::SystemService
