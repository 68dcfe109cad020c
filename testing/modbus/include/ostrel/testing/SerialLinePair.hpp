#pragma once

#include "ostrel/testing/TempDirectory.hpp"

#include <sys/types.h>

#include <filesystem>

namespace OstrelIot::Testing {

// Two serial devices joined back to back by socat pseudo-terminals: what is
// written to one end is read at the other. The devices are links in a
// temporary folder; socat ends with the object.
class SerialLinePair {
public:
    SerialLinePair();
    ~SerialLinePair();
    SerialLinePair(SerialLinePair const&) = delete;
    SerialLinePair& operator=(SerialLinePair const&) = delete;

    std::filesystem::path const& first() const { return first_; }
    std::filesystem::path const& second() const { return second_; }

private:
    TempDirectory directory_;
    std::filesystem::path first_;
    std::filesystem::path second_;
    pid_t pid_ = -1;
};

}  // namespace OstrelIot::Testing
