#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace OstrelIot::Testing {

// One ordered log of what happened, written from any thread, so that tests
// can check the order of steps across threads.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex);
        return entries;
    }
    bool contains(std::string const& entry) const {
        std::lock_guard lock(mutex);
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> entries;
};

}  // namespace OstrelIot::Testing
