#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::Testing {

// A test peer run as a separate program (a node server, a socat pair):
// started without a shell, its standard output readable line by line, its
// standard error sent to a file (or discarded). The destructor ends it with
// SIGKILL and reaps it, so a failing test leaves no process behind.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> arguments, std::filesystem::path const& workingDirectory = {},
                 std::filesystem::path const& stderrFile = {});
    ~ChildProcess();
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    pid_t pid() const { return processId; }
    // The next line of standard output that starts with prefix (earlier
    // lines are skipped), or nothing when the program ends or the time runs
    // out first.
    std::optional<std::string> waitForLine(std::string const& prefix, std::chrono::milliseconds timeout);
    void signal(int signalNumber);
    // Waits for the program to end; its exit status, or nothing on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();

private:
    pid_t processId = -1;
    int stdoutFd = -1;
    std::string pending;
    std::optional<int> exitStatus;
};

}  // namespace OstrelIot::Testing
