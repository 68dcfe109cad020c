/*
 * Keeps a pool of descriptor numbers below SELECT_LIMIT, each occupied by a /dev/null duplicate so
 * that no other open in the process can take it. A high descriptor is moved onto such a number,
 * and closing it through LowDescriptors::close puts the placeholder back. One mutex guards the
 * shared pool. Reserve early, because growing later finds only the low numbers still unused.
 */
#include "ostrel/core/LowDescriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <mutex>
#include <vector>

namespace OstrelIot {

namespace {

struct Slots {
    std::mutex mutex;
    // Every free slot holds a duplicate of this /dev/null descriptor.
    int placeholder = -1;
    std::vector<int> free;
    // Slots that hold a caller's descriptor rather than a placeholder.
    std::bitset<LowDescriptors::SELECT_LIMIT> inUse;

    bool ensurePlaceholder() {
        if (placeholder < 0) placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return placeholder >= 0;
    }

    // One more placeholder at the lowest free number, if that is below the limit.
    bool grow() {
        if (!ensurePlaceholder()) return false;
        // F_DUPFD_CLOEXEC from 0 yields the lowest unused number, so a result at or above the
        // limit means no low number is left.
        int const slot = ::fcntl(placeholder, F_DUPFD_CLOEXEC, 0);
        if (slot < 0) return false;
        if (slot >= LowDescriptors::SELECT_LIMIT) {
            ::close(slot);
            return false;
        }
        free.push_back(slot);
        return true;
    }
};

Slots& slots() {
    static Slots instance;
    return instance;
}

}  // namespace

// Stops at the first failed grow and returns the whole free count, not just the slots added.
std::size_t LowDescriptors::reserve(std::size_t count) {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    for (std::size_t i = 0; i < count && s.grow(); ++i) {
    }
    return s.free.size();
}

// On success the caller must use only the returned number, as a moved descriptor is closed; on
// failure the original stays open.
int LowDescriptors::moveBelowSelectLimit(int descriptor) {
    if (descriptor < 0) {
        errno = EBADF;
        return -1;
    }
    if (descriptor < SELECT_LIMIT) return descriptor;
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    if (s.free.empty() && !s.grow()) {
        errno = EMFILE;
        return -1;
    }
    int const slot = s.free.back();
    if (::dup3(descriptor, slot, O_CLOEXEC) < 0) return -1;
    // Popped only after dup3 succeeds, so a failed move leaves the slot in the pool.
    s.free.pop_back();
    s.inUse.set(static_cast<std::size_t>(slot));
    ::close(descriptor);
    return slot;
}

void LowDescriptors::close(int descriptor) {
    if (descriptor < 0) return;
    auto& s = slots();
    {
        std::lock_guard lock(s.mutex);
        // Descriptors that were already low never entered inUse and get a plain close.
        if (descriptor < SELECT_LIMIT && s.inUse.test(static_cast<std::size_t>(descriptor))) {
            s.inUse.reset(static_cast<std::size_t>(descriptor));
            // Closes the slot's descriptor and makes it a placeholder in one step.
            if (::dup3(s.placeholder, descriptor, O_CLOEXEC) >= 0) {
                s.free.push_back(descriptor);
                return;
            }
        }
    }
    ::close(descriptor);
}

std::size_t raiseOpenFileLimit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // With a soft limit of 1024, a hard limit of 4096 and 10000 wanted, the target is 4096; a soft
    // limit already above the target is kept.
    auto const target = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted));
    if (limit.rlim_cur < target) {
        rlimit raised = limit;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace OstrelIot
