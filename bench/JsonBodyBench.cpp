// What parsing one request body costs the loop of a web server: every route
// of the operator server parses its whole JSON body on its loop before it
// looks at a field, so the largest body the server takes ("maxBodySize")
// decides how long one request can hold that loop. Bodies of several shapes
// at several sizes, parsed and dropped again; wall time and the parsing
// thread's CPU time (the machine may be busy with other work: CPU time is
// what a free core would take).
//
// Then a project's file of many small objects, at sizes up to the 32 MiB a
// project file may take, read as the program reads it: from its file with
// the nesting checked (parseJsonStream, what every project file the host
// reads whole goes through), and as a list handed over element by element
// (parseJsonBodyElements, a list of definitions) whose one element holds
// them all.
#include "ostrel/core/JsonBody.hpp"

#include <nlohmann/json.hpp>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A body of about `bytes` bytes made of the repeated part between a head
// and a tail.
std::string repeated(std::size_t bytes, std::string const& head, std::string const& part, std::string const& tail) {
    std::string body = head;
    body.reserve(bytes + part.size() + tail.size());
    bool first = true;
    while (body.size() + part.size() + tail.size() < bytes) {
        if (!first) body += ',';
        first = false;
        body += part;
    }
    return body + tail;
}

struct Shape {
    char const* name;
    std::function<std::string(std::size_t)> make;
};

std::vector<Shape> shapes() {
    return {
        {"one long text",
         [](std::size_t bytes) { return R"({"tagId":"2_15_0","value":")" + std::string(bytes - 32, 'a') + R"("})"; }},
        {"short texts", [](std::size_t bytes) { return repeated(bytes, R"({"tagIds":[)", R"("2_1_0")", "]}"); }},
        {"small numbers", [](std::size_t bytes) { return repeated(bytes, R"({"paramArray":[)", "7", "]}"); }},
        {"small objects", [](std::size_t bytes) { return repeated(bytes, "[", R"({"a":1})", "]"); }},
        {"arrays 60 deep",
         [](std::size_t bytes) { return repeated(bytes, "[", std::string(60, '[') + std::string(60, ']'), "]"); }},
    };
}

struct Measured {
    double wallMs;
    double cpuMs;
};

// The best of a few runs: the machine's other work only ever adds.
Measured parse(std::string const& body) {
    Measured best{1e18, 1e18};
    for (int run = 0; run < 3; ++run) {
        auto const cpu = threadCpuMs();
        auto const start = Clock::now();
        {
            // A route drops the parsed body again on the same loop.
            auto const value = nlohmann::json::parse(body);
            if (value.is_null()) std::puts("unexpected");
        }
        auto const wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        auto const used = threadCpuMs() - cpu;
        best.wallMs = std::min(best.wallMs, wall);
        best.cpuMs = std::min(best.cpuMs, used);
    }
    return best;
}

// The best CPU time of a few runs of `work`.
double bestCpuMs(std::function<void()> const& work) {
    double best = 1e18;
    for (int run = 0; run < 3; ++run) {
        auto const cpu = threadCpuMs();
        work();
        best = std::min(best, threadCpuMs() - cpu);
    }
    return best;
}

void projectFiles(std::vector<std::string>& figures) {
    constexpr std::size_t MiB = 1024 * 1024;
    auto const path = std::filesystem::temp_directory_path() / ("bench-json-body-" + std::to_string(::getpid()));
    for (std::size_t const size : {MiB, 4 * MiB, 32 * MiB}) {
        auto const text = repeated(size, "[", R"({"a":1})", "]");
        std::ofstream(path, std::ios::binary) << text;
        auto const file = bestCpuMs([&] {
            std::ifstream in(path);
            auto const value = OstrelIot::parseJsonStream(in);
            if (value.empty()) std::puts("unexpected");
        });
        auto const oneElement = "[" + text + "]";
        auto const list = bestCpuMs([&] {
            std::size_t handed = 0;
            OstrelIot::parseJsonBodyElements(oneElement,
                                             [&handed](nlohmann::json&& element) { handed += element.size(); });
            if (handed == 0) std::puts("unexpected");
        });
        char figure[160];
        std::snprintf(figure, sizeof figure, "file CPU, small objects, %.0f MiB: %.1f ms",
                      static_cast<double>(size) / MiB, file);
        figures.emplace_back(figure);
        std::puts(figure);
        std::snprintf(figure, sizeof figure, "list element CPU, small objects, %.0f MiB: %.1f ms",
                      static_cast<double>(size) / MiB, list);
        figures.emplace_back(figure);
        std::puts(figure);
    }
    std::filesystem::remove(path);
}

}  // namespace

int main() {
    constexpr std::size_t MiB = 1024 * 1024;
    std::vector<std::size_t> const sizes{MiB / 4, MiB / 2, MiB, 2 * MiB, 4 * MiB, 16 * MiB};
    std::vector<std::string> figures;
    // The largest size at which every shape parses within 100 ms of CPU.
    std::size_t within = 0;
    for (auto const size : sizes) {
        bool all = true;
        for (auto const& shape : shapes()) {
            auto const measured = parse(shape.make(size));
            std::printf("%-14s %5.1f MiB: %8.1f ms wall, %8.1f ms CPU\n", shape.name, static_cast<double>(size) / MiB,
                        measured.wallMs, measured.cpuMs);
            char figure[160];
            std::snprintf(figure, sizeof figure, "parse CPU, %s, %.1f MiB: %.1f ms", shape.name,
                          static_cast<double>(size) / MiB, measured.cpuMs);
            figures.emplace_back(figure);
            all = all && measured.cpuMs <= 100.0;
        }
        if (all) within = size;
    }
    projectFiles(figures);
    for (auto const& figure : figures) std::puts(figure.c_str());
    std::printf("largest body of every shape parsed within 100 ms CPU: %.1f MiB\n", static_cast<double>(within) / MiB);
    return 0;
}
