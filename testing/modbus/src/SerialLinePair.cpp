#include "ostrel/testing/SerialLinePair.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace OstrelIot::Testing {

SerialLinePair::SerialLinePair() : first_(directory_ / "first"), second_(directory_ / "second") {
    std::vector<std::string> arguments{"socat",
                                       "pty,raw,echo=0,link=" + first_.string(),
                                       "pty,raw,echo=0,link=" + second_.string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int const result = posix_spawnp(&pid_, "socat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        throw std::runtime_error("socat could not be started (is it installed?)");
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(std::filesystem::exists(first_) && std::filesystem::exists(second_))) {
        if (std::chrono::steady_clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            throw std::runtime_error("socat made no pseudo-terminal pair");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SerialLinePair::~SerialLinePair() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace OstrelIot::Testing
