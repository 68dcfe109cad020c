#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace OstrelIot::Testing {

struct CapturedLine {
    spdlog::level::level_enum level;
    std::string text;
};

class CaptureSink;

// Captures the lines written through the process-wide logger for as long as
// it lives. Many behaviours are defined by their exact log text, so tests
// assert on the message text (without the logger's time and level prefix).
// It may begin and end while other threads log.
class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<CapturedLine> lines() const;
    std::vector<std::string> texts() const;
    // Lines whose text contains the given part.
    std::size_t count(std::string_view part) const;
    bool contains(std::string_view part) const { return count(part) > 0; }
    bool containsExactly(std::string_view text) const;
    // Waits until a line containing the part was logged.
    // The default leaves room for a loaded machine under a sanitizer; a
    // line that comes costs only its own time.
    bool waitFor(std::string_view part, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    void clear();
    // All captured texts, one per line, for failure messages.
    std::string dump() const;

private:
    std::shared_ptr<CaptureSink> sink;
    spdlog::level::level_enum previousLevel;
};

}  // namespace OstrelIot::Testing
