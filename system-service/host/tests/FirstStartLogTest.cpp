// The log of the example project's first start, as a new user reads it:
// every line names the service it is about, and no line is said twice.
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace OstrelIot::Testing::Program;

namespace {

struct LogLine {
    std::string time;   // "[2026-12-18 07:03:32.123]"
    std::string level;  // "[info]"
    std::string text;   // what follows
};

std::vector<LogLine> linesOf(std::string const& log) {
    std::vector<LogLine> lines;
    std::istringstream stream(log);
    std::string line;
    while (std::getline(stream, line)) {
        auto const timeEnd = line.find("] ");
        if (!line.starts_with("[") || timeEnd == std::string::npos) continue;
        auto const levelEnd = line.find("] ", timeEnd + 2);
        if (levelEnd == std::string::npos) continue;
        lines.push_back({line.substr(0, timeEnd + 1), line.substr(timeEnd + 2, levelEnd + 1 - timeEnd - 2),
                         line.substr(levelEnd + 2)});
    }
    return lines;
}

class FirstStartLog : public RunningProgramTest {};

TEST_F(FirstStartLog, EveryLineNamesItsServiceAndIsSaidOnce) {
    startProgram();
    // The start is over once every loaded service has started.
    std::vector<std::string> loaded;
    for (auto const& line : linesOf(program->log())) {
        if (line.text.starts_with("system: Loaded service ")) loaded.push_back(line.text.substr(23));
    }
    ASSERT_FALSE(loaded.empty()) << program->logTail();
    for (auto const& service : loaded) {
        ASSERT_TRUE(program->waitForLog("system: Started service " + service)) << program->logTail(40);
    }
    ASSERT_TRUE(program->waitForLog("data-management: Initialized")) << program->logTail(40);

    auto const lines = linesOf(program->log());
    std::map<std::string, int> sameMoment;
    for (auto const& line : lines) {
        // The program's own first line names the product and its version.
        if (line.text.starts_with("TESSAL-WEB ES ")) continue;
        EXPECT_THAT(line.text, ::testing::MatchesRegex("^[a-z][a-z0-9-]*: .*")) << "a line without its service";
        // A line said again at the same moment is said twice; a retry of
        // a device comes seconds later.
        ++sameMoment[line.time + " " + line.level + " " + line.text];
    }
    for (auto const& [line, times] : sameMoment) EXPECT_EQ(times, 1) << line;
    auto const count = [&lines](std::string const& text) {
        return std::count_if(lines.begin(), lines.end(), [&text](LogLine const& line) { return line.text == text; });
    };
    // Each driver with tags in the example takes them once.
    for (char const* driver : {"driver-brimset-studio", "driver-brimset-web", "driver-modbus"}) {
        EXPECT_EQ(count(std::string(driver) + ": Got new tag definitions"), 1) << driver;
    }
    // No upload came.
    EXPECT_EQ(count("project-streamer: streaming transfer started"), 0);
}

}  // namespace
