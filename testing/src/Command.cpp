/*
 * Runs a shell command and collects its standard output and exit code, and quotes text for use in
 * such a command.
 */
#include "ostrel/testing/Command.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace OstrelIot::Testing {

CommandResult runCommand(std::string const& commandLine) {
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + commandLine);
    CommandResult result;
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        result.output.append(buffer.data(), n);
    int const status = ::pclose(pipe);
    // A command ended by a signal has no exit code and gives -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A single quote closes the quoting, is added escaped and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(std::string const& text) {
    std::string quoted = "'";
    for (char const c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace OstrelIot::Testing
