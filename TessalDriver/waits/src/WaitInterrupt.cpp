#include "ostrel/waits/WaitInterrupt.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace OstrelIot {

WaitInterrupt::WaitInterrupt() : eventDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WaitInterrupt::~WaitInterrupt() {
    if (eventDescriptor >= 0) ::close(eventDescriptor);
}

// The counter is never read back: it stays readable, so that every wait
// after this one ends at once too.
void WaitInterrupt::interrupt() {
    interrupted.store(true, std::memory_order_release);
    if (eventDescriptor < 0) return;
    std::uint64_t const one = 1;
    (void)!::write(eventDescriptor, &one, sizeof one);
}

}  // namespace OstrelIot
