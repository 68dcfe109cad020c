#pragma once

#include "ostrel/script-engine/SystemCallValue.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace OstrelIot::Scripter::SystemCalls {

// The date and time system calls. Points in time are milliseconds since
// 1970-01-01 00:00:00 UTC at the script side, unless a call says seconds;
// local time is UTC shifted by the local zone's offset in force now.
class DateTimeSystemCalls {
public:
    static SystemCallValue absToTime(SystemCallValues& values);
    static SystemCallValue timeToAbs(SystemCallValues& values);
    static SystemCallValue time(SystemCallValues& values);
    static SystemCallValue timeUtcToLocal(SystemCallValues& values);
    static SystemCallValue timeLocalToUtc(SystemCallValues& values);
    static SystemCallValue dateAdd(SystemCallValues& values);
    static SystemCallValue dateStringAdd(SystemCallValues& values);
    static SystemCallValue dateToString(SystemCallValues& values);
    static SystemCallValue dateToAbs(SystemCallValues& values);

    // Adds `amount` units of the version (0 ms, 1 s, 2 min, 3 h, 4 days,
    // 5 months, 6 years); throws std::logic_error for another version.
    // Nothing when the time or the result lies outside what nanoseconds
    // since 1970 hold (the years 1677 to 2262).
    static std::optional<double> calcDateAdd(double milliseconds, int version, int amount);
    static std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> stringToTimePoint(std::string const& text,
                                                                                            std::string const& format);
};

}  // namespace OstrelIot::Scripter::SystemCalls
