/*
 * Starts a program with its standard output on a pipe, and lets a test wait for its output lines,
 * signal it and wait for its end. waitForLine moves bytes from the pipe into pending and takes
 * whole lines out of it. The kernel hands out a child's exit status only once, so whichever of
 * running() and wait() collects it stores it in exitStatus for later calls.
 */
#include "ostrel/testing/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace OstrelIot::Testing {

ChildProcess::ChildProcess(std::vector<std::string> arguments, std::filesystem::path const& workingDirectory,
                           std::filesystem::path const& stderrFile) {
    if (arguments.empty()) {
        throw std::invalid_argument("ChildProcess needs a program");
    }
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the started program; dup2 clears the flag on the
    // copy that becomes its standard output.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Built before the fork, because allocating memory in the child is not async-signal-safe. The
    // pointers refer into arguments.
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::string const errPath = stderrFile.empty() ? std::string("/dev/null") : stderrFile.string();
    std::string const cwd = workingDirectory.string();

    processId = fork();
    if (processId < 0) {
        throw std::runtime_error("fork failed");
    }
    if (processId == 0) {
        // Only async-signal-safe calls from here on.
        dup2(pipeFds[1], STDOUT_FILENO);
        int const errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (errFd >= 0) {
            dup2(errFd, STDERR_FILENO);
        }
        int const nullFd = open("/dev/null", O_RDONLY);
        if (nullFd >= 0) {
            dup2(nullFd, STDIN_FILENO);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        execvp(argv[0], argv.data());
        // Reached only if execvp failed. The parent sees this as exit code 127, not as an
        // exception from the constructor.
        _exit(127);
    }
    // While the parent held a write end too, reading would never report the end of output after
    // the child has gone.
    close(pipeFds[1]);
    stdoutFd = pipeFds[0];
}

ChildProcess::~ChildProcess() {
    if (running()) {
        kill(processId, SIGKILL);
        // Collects the killed child, which would otherwise remain as a zombie.
        wait(std::chrono::seconds(10));
    }
    if (stdoutFd >= 0) {
        close(stdoutFd);
    }
}

std::optional<std::string> ChildProcess::waitForLine(std::string const& prefix, std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines are searched before the clock is looked at, so even a zero timeout finds
        // them. Lines passed over are dropped: with "a\nport 1\nb" pending, the prefix "port"
        // returns "port 1" and leaves "b".
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (line.rfind(prefix, 0) == 0) {
                return line;
            }
        }
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stdoutFd < 0) {
            return std::nullopt;
        }
        pollfd fd{stdoutFd, POLLIN, 0};
        int const ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        ssize_t const n = read(stdoutFd, buffer, sizeof buffer);
        // After this no more output is read, and a last line without a newline is not returned.
        if (n <= 0) {
            close(stdoutFd);
            stdoutFd = -1;
            return std::nullopt;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

void ChildProcess::signal(int signalNumber) {
    // running() first collects a child that has ended, so the signal cannot hit another process
    // that was given the same number.
    if (running()) {
        kill(processId, signalNumber);
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!exitStatus) {
        int status = 0;
        pid_t const done = waitpid(processId, &status, WNOHANG);
        if (done == processId) {
            // The raw waitpid status, not the exit code: an exit with 3 is stored as 768, and
            // WEXITSTATUS gives the 3 back.
            exitStatus = status;
            break;
        }
        // Checked after waitpid, so a zero timeout still asks once.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exitStatus;
}

bool ChildProcess::running() {
    if (exitStatus || processId <= 0) {
        return false;
    }
    int status = 0;
    if (waitpid(processId, &status, WNOHANG) == processId) {
        exitStatus = status;
        return false;
    }
    return true;
}

}  // namespace OstrelIot::Testing
