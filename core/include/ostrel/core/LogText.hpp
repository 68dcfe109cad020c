#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

namespace OstrelIot {

// Outside text (a tag id, a name, a path, a value from a request or a
// project file) as a log line shows it: in double quotes with control
// characters and broken UTF-8 escaped, cut to LOG_TEXT_LIMIT bytes with its
// full length noted. A 15 MB tag id in a request would otherwise write
// 15 MB into the log, and a line break in a name would forge a line.
inline constexpr std::size_t LOG_TEXT_LIMIT = 200;
std::string quotedForLog(std::string_view text);
// A message of ours that may hold outside text (an error's text): cut the
// same way, its control characters and broken UTF-8 escaped, not quoted.
std::string cutForLog(std::string_view text);

// The last guard of every line the process writes, whatever its code
// forgot: a message's control characters and bytes that are no UTF-8
// escaped as cutForLog escapes them (a line break in a text nobody quoted
// forges no line), and a message longer than MAX_LOG_LINE_BYTES cut, its
// length noted. A line without either is written as it is, by `inner`.
inline constexpr std::size_t MAX_LOG_LINE_BYTES = 16 * 1024;
std::unique_ptr<spdlog::formatter> guardedLineFormatter(std::unique_ptr<spdlog::formatter> inner);
// The default logger's pattern, guarded; for a program's start.
void guardLogLines();

// Keeps a warning that clients can set off at will from filling the log:
// per cause, at most MAX_LINES lines within PERIOD; once a cause has gone
// past that, one line per PERIOD, which notes how many were left out
// before it. A cause that stays quiet for a period starts afresh.
// The causes are texts of the code, never outside text; past MAX_CAUSES
// different causes the further ones share one budget. Safe from any thread.
class LogRepeatLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t MAX_LINES = 10;
    static constexpr std::chrono::seconds PERIOD{60};
    static constexpr std::size_t MAX_CAUSES = 256;

    // Empty: leave the line out. Otherwise write it followed by the text
    // given, which is empty or notes the lines left out before it
    // (" (and 523 more like it left out)").
    std::optional<std::string> admit(std::string_view cause, Clock::time_point now = Clock::now());

private:
    struct Cause {
        Clock::time_point periodStart{};
        std::size_t written = 0;
        std::size_t leftOut = 0;
        // The last period went past the budget: one line per period.
        bool flooding = false;
    };
    std::mutex mutex;
    std::map<std::string, Cause, std::less<>> causes;
};

}  // namespace OstrelIot
