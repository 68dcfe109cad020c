/*
 * Occupies descriptor numbers with /dev/null until one at or above a given number is held, so that
 * descriptors opened later tend to be high.
 */
#include "ostrel/testing/DescriptorFlood.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace OstrelIot::Testing {

bool allowOpenDescriptors(std::size_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= count) return true;
    // The soft limit can be raised only up to the hard one without privileges.
    if (limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

DescriptorFlood::DescriptorFlood(int above) {
    // The extra 1024 leave numbers for the test itself: for 1024 a limit of 2048 is asked.
    if (!allowOpenDescriptors(static_cast<std::size_t>(above) + 1024)) {
        failureReason = "the hard limit of open descriptors is too low for this test (ulimit -Hn)";
        return;
    }
    // Bounded: each open takes the lowest free number, so at most `above`
    // opens reach it.
    for (int i = 0; i <= above; ++i) {
        int const descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            failureReason = "could not open /dev/null";
            return;
        }
        heldDescriptors.push_back(descriptor);
        if (descriptor >= above) {
            succeeded = true;
            return;
        }
    }
    failureReason = "could not take every number below the limit";
}

// Also gives back what a failed constructor had taken, since that returns without throwing.
DescriptorFlood::~DescriptorFlood() {
    for (int const descriptor : heldDescriptors) ::close(descriptor);
}

}  // namespace OstrelIot::Testing
