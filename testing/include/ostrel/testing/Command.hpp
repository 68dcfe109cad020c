#pragma once

#include <string>

namespace OstrelIot::Testing {

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output only
};

// Runs a shell command line (tests use it to check files with real tools such
// as the openssl command) and collects its standard output.
CommandResult runCommand(std::string const& commandLine);

// The text as one shell word in single quotes, whatever it holds.
std::string shellQuote(std::string const& text);

}  // namespace OstrelIot::Testing
