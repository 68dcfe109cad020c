#pragma once

// The client processes of a benchmark (node scripts in testing/), each
// printing one JSON object with its figures when it ends. Header only.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace OstrelIot::Testing {

class BenchClients {
public:
    // Starts count clients with the same command line.
    BenchClients(std::string const& commandLine, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) pipes.push_back(::popen(commandLine.c_str(), "r"));
    }
    ~BenchClients() {
        for (auto* pipe : pipes) {
            if (pipe != nullptr) ::pclose(pipe);
        }
    }
    BenchClients(BenchClients const&) = delete;
    BenchClients& operator=(BenchClients const&) = delete;

    // Waits for every client; the figures of those that succeeded, in order
    // (a client that failed is printed and left out).
    std::vector<nlohmann::json> results() {
        std::vector<nlohmann::json> figures;
        for (auto*& pipe : pipes) {
            if (pipe == nullptr) continue;
            std::string output;
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
            ::pclose(pipe);
            pipe = nullptr;
            auto result = nlohmann::json::parse(output, nullptr, false);
            if (result.is_discarded() || result.contains("error")) {
                fmt::print("client failed: {}\n", output);
                continue;
            }
            figures.push_back(std::move(result));
        }
        return figures;
    }

private:
    std::vector<FILE*> pipes;
};

}  // namespace OstrelIot::Testing
