#pragma once

// What benchmarks and tests read of their own process from /proc.
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace OstrelIot::Testing {

// A line of /proc/self/status in MB, e.g. "VmRSS:" or "VmHWM:"; 0 when absent.
// Of another process of ours, by its id as `process`.
inline double statusMegabytes(std::string_view key, std::string const& process = "self") {
    std::ifstream status("/proc/" + process + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return 0;
}

// Starts the peak of the process's resident memory ("VmHWM:") over from
// what it holds now; false when the system does not let it. Of another
// process of ours, by its id as `process`.
inline bool resetResidentPeak(std::string const& process = "self") {
    std::ofstream clearRefs("/proc/" + process + "/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    return clearRefs.good();
}

// User plus system CPU time, in seconds, of a /proc stat file (a process's
// or one of its threads').
inline double statCpuSeconds(std::filesystem::path const& path) {
    std::ifstream statFile(path);
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces: the fields start after it.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time of every thread of this process with that name, in seconds.
inline double threadCpuSeconds(std::string const& name) {
    double total = 0;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName == name) total += statCpuSeconds(task.path() / "stat");
    }
    return total;
}

// The CPU time of the calling thread, in seconds: what its work took
// whatever else the machine was doing.
inline double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace OstrelIot::Testing
