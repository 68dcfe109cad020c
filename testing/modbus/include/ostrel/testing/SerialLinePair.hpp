#pragma once

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <filesystem>
#include <memory>

namespace OstrelIot::Testing {

// Two serial devices joined back to back by socat pseudo-terminals: what is
// written to one end is read at the other. The devices are links in a
// temporary folder; socat ends with the object.
class SerialLinePair {
public:
    SerialLinePair();
    SerialLinePair(SerialLinePair const&) = delete;
    SerialLinePair& operator=(SerialLinePair const&) = delete;

    std::filesystem::path const& first() const { return firstPath; }
    std::filesystem::path const& second() const { return secondPath; }

private:
    TempDirectory directory;
    std::filesystem::path firstPath;
    std::filesystem::path secondPath;
    std::unique_ptr<ChildProcess> socat;
};

}  // namespace OstrelIot::Testing
