#pragma once

// Runs the engineering tool's test client (testing/project-streamer) and
// collects its output.

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace OstrelIot::ProjectStreamer::Testing {

struct ToolOutput {
    std::vector<std::string> lines;
    // The text after "<key> " of the first line that starts with it.
    std::string value(std::string const& key) const {
        for (auto const& line : lines) {
            if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
        }
        return {};
    }
    bool has(std::string const& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

inline ToolOutput runTool(std::vector<std::string> arguments) {
    arguments.insert(
        arguments.begin(),
        {"python3",
         (OstrelIot::Testing::sourceDirectory() / "testing" / "project-streamer" / "engineering-tool.py").string()});
    OstrelIot::Testing::ChildProcess tool(arguments);
    ToolOutput output;
    while (auto line = tool.waitForLine("", std::chrono::seconds(120))) output.lines.push_back(*line);
    auto const status = tool.wait(std::chrono::seconds(10));
    EXPECT_EQ(status, 0) << "the engineering tool failed (is python3 installed?)";
    return output;
}

// Uploads the plan (see the client's description) on one connection.
inline ToolOutput upload(std::uint16_t port, nlohmann::json const& plan, std::uint16_t statusPort = 0) {
    OstrelIot::Testing::TempDirectory folder;
    auto const file = folder / "plan.json";
    OstrelIot::Testing::writeTextFile(file, plan.dump());
    std::vector<std::string> arguments{"upload", "127.0.0.1", std::to_string(port), file.string()};
    if (statusPort != 0) arguments.push_back(std::to_string(statusPort));
    return runTool(arguments);
}

inline nlohmann::json textFile(std::string const& name, std::string const& text, bool last = false) {
    return {{"file", name}, {"text", text}, {"last", last}};
}

// A file whose content need not be UTF-8 (the plan itself is JSON text).
inline nlohmann::json hexFile(std::string const& name, std::string const& bytes, bool last = false) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char const byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return {{"file", name}, {"hex", hex}, {"last", last}};
}

inline std::string configJs(std::string const& name) {
    return "var config = {\n    projectName: '" + name + "',\n    buildVersion: '1.2.3',\n};\n";
}

}  // namespace OstrelIot::ProjectStreamer::Testing
