#pragma once

#include <cstddef>
#include <vector>

namespace OstrelIot::Testing {

// Holds /dev/null open until every descriptor number below `above` is
// taken, as a process does that serves a flood of connections: the next
// socket or file the process opens gets a number of at least `above`.
// Raises the soft limit of open descriptors as far as it needs; ok() is
// false (and reason() says why) when the hard limit does not allow it.
class DescriptorFlood {
public:
    explicit DescriptorFlood(int above = 1100);
    ~DescriptorFlood();
    DescriptorFlood(DescriptorFlood const&) = delete;
    DescriptorFlood& operator=(DescriptorFlood const&) = delete;

    bool ok() const { return succeeded; }
    char const* reason() const { return failureReason; }
    std::size_t held() const { return heldDescriptors.size(); }

private:
    std::vector<int> heldDescriptors;
    bool succeeded = false;
    char const* failureReason = "";
};

// Raises the soft limit of open descriptors to at least `count` (as far as
// the hard limit allows); true when it is at least `count` afterwards.
bool allowOpenDescriptors(std::size_t count);

}  // namespace OstrelIot::Testing
