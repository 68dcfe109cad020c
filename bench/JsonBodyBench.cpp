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
//
// Last, what the tree of a project's file takes of the heap against its
// text: the example project's files, the tags of a plant of 10,000 tags
// (the example's tags over and over, in the engineering tool's form and in
// the runtime file's) and a file of small objects, each read as the host
// reads it, and whether it passes the tree's bound (MAX_JSON_FILE_TREE_BYTES).
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTagDefinitionConverter.hpp"
#include "ostrel/testing/ExampleProject.hpp"
#include "ostrel/testing/Sanitizers.hpp"

#include <nlohmann/json.hpp>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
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
            // Read whole: the work a file of that size takes, the bound of
            // its tree aside (which refuses these past some 3 MiB).
            std::ifstream in(path);
            auto const value = OstrelIot::parseJsonStream(in, std::numeric_limits<std::size_t>::max());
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

// The same in the runtime file's form.
nlohmann::json runtimeTags(nlohmann::json const& designer) {
    auto list = nlohmann::json::array();
    for (auto const& tag : designer.at("Tags")) {
        list.push_back(
            OstrelIot::TagDefinitionConverter::toJson(OstrelIot::TessalWebTagDefinitionConverter::fromJson(tag)));
    }
    return list;
}

void projectTrees(std::vector<std::string>& figures) {
    constexpr double MiB = 1024 * 1024;
    struct File {
        std::string name;
        std::string text;
    };
    std::vector<File> files;
    for (char const* name : {"Tags.json", "DataLoggerConfig.json", "Messages.json", "LanguageConfig.json",
                             "UserManagementConfig.json", "DataManagementConfig.json", "DataViewConfig.json",
                             "scripter/configuration.json", "driver-modbus/configuration.json"}) {
        files.push_back({std::string("example ") + name, OstrelIot::Testing::readExampleJson(name).dump(4)});
    }
    auto const plant = OstrelIot::Testing::plantTags(10'000);
    files.push_back({"10,000 tags, Tags.json", plant.dump(4)});
    files.push_back({"10,000 tags, TagsRuntime.json", runtimeTags(plant).dump(4)});
    files.push_back({"small objects, 8 MiB", repeated(8 * 1024 * 1024, R"({"pad":[)", R"({"a":1,"b":[0]})", "]}")});
    for (auto const& file : files) {
        std::size_t treeBytes = 0;
        {
            // The stream's text stands before the count begins: only the
            // tree is counted.
            std::istringstream in(file.text);
            auto const before = OstrelIot::Testing::heapInUse();
            auto const value = OstrelIot::parseJsonStream(in, std::numeric_limits<std::size_t>::max());
            treeBytes = OstrelIot::Testing::heapInUse() - before;
        }
        auto const refusedWithin = [&file](std::size_t bound) {
            try {
                std::istringstream in(file.text);
                OstrelIot::parseJsonStream(in, bound);
                return false;
            } catch (OstrelIot::JsonTreeTooLarge const&) {
                return true;
            }
        };
        // How near the count comes to the heap: a tree counted within a
        // tenth of it is read within a bound of a tenth more, and refused
        // within one of a tenth less. Not for a tree of a few KiB: the blocks
        // the parser takes and frees on its way stay counted as in use in
        // glibc's figures (its per-thread caches), and are most of such a
        // tree's.
        auto const tenth = treeBytes / 10;
        auto const near = treeBytes < 1024 * 1024                                                 ? "-"
                          : !refusedWithin(treeBytes + tenth) && refusedWithin(treeBytes - tenth) ? "yes"
                                                                                                  : "no";
        char figure[240];
        std::snprintf(figure, sizeof figure,
                      "tree of %s: %.2f MiB of text, %.2f MiB of heap (%.1f times), %s; counted within a tenth of "
                      "the heap: %s",
                      file.name.c_str(), static_cast<double>(file.text.size()) / MiB,
                      static_cast<double>(treeBytes) / MiB,
                      static_cast<double>(treeBytes) / static_cast<double>(file.text.size()),
                      refusedWithin(OstrelIot::MAX_JSON_FILE_TREE_BYTES) ? "refused" : "read", near);
        figures.emplace_back(figure);
        std::puts(figure);
    }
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
    projectTrees(figures);
    for (auto const& figure : figures) std::puts(figure.c_str());
    std::printf("largest body of every shape parsed within 100 ms CPU: %.1f MiB\n", static_cast<double>(within) / MiB);
    return 0;
}
