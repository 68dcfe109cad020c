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
// text, and the most its parse counts of it while it is built (the moment
// an array's storage doubles included): the example project's files, the tags of a plant of 10,000 tags
// (the example's tags over and over, in the engineering tool's form and in
// the runtime file's) and a file of small objects, each read as the host
// reads it, and whether it passes the tree's bound (MAX_JSON_FILE_TREE_BYTES);
// the same for the largest bodies the clients send, against the bound of a
// body's tree (MAX_JSON_BODY_TREE_BYTES). Last, what a small body's parse
// costs a request with its tree counted and without.
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTagDefinitionConverter.hpp"
#include "ostrel/core/WriteOrderBounds.hpp"
#include "ostrel/core/WriteTagRequest.hpp"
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
            // The work of the element whole, the bound of its tree aside.
            OstrelIot::parseJsonBodyElements(
                oneElement, [&handed](nlohmann::json&& element) { handed += element.size(); }, {},
                std::numeric_limits<std::size_t>::max());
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

// What the tree of `text` takes of the heap, read without a bound. The
// stream's text stands before the count begins: only the tree is counted.
std::size_t heapOfTree(std::string const& text) {
    std::istringstream in(text);
    auto const before = OstrelIot::Testing::heapInUse();
    auto const value = OstrelIot::parseJsonStream(in, std::numeric_limits<std::size_t>::max());
    return OstrelIot::Testing::heapInUse() - before;
}

// Whether `text`, read as the host reads a file, is refused within `bound`.
bool refused(std::string const& text, std::size_t bound) {
    try {
        std::istringstream in(text);
        OstrelIot::parseJsonStream(in, bound);
        return false;
    } catch (OstrelIot::JsonTreeTooLarge const&) {
        return true;
    }
}

// The least bound within which `text` is read, to a 200th of its tree: the
// most its tree takes of the heap as the parse counts it, the moment an
// array's storage doubles (its old block beside the new) included, which
// the tree once read no longer shows.
std::size_t countedPeak(std::string const& text, std::size_t treeBytes) {
    std::size_t read = 4 * treeBytes + 1024 * 1024;
    std::size_t refusedAt = 0;
    while (read - refusedAt > treeBytes / 200 + 1) {
        auto const middle = refusedAt + (read - refusedAt) / 2;
        (refused(text, middle) ? refusedAt : read) = middle;
    }
    return read;
}

// What the tree of `text` takes of the heap once read against its text, the
// most the parse counts of it while it is built, and whether `bound` reads
// or refuses it. Below a MiB the blocks the parser takes and frees on its
// way, which glibc's figures count as in use (its per-thread caches), are
// much of a tree's heap.
void treeFigure(std::vector<std::string>& figures, std::string const& name, std::string const& text,
                std::size_t bound) {
    constexpr double MiB = 1024 * 1024;
    auto const treeBytes = heapOfTree(text);
    auto const peak = countedPeak(text, treeBytes);
    char figure[360];
    std::snprintf(figure, sizeof figure,
                  "tree of %s: %.2f MiB of text, %.2f MiB of heap (%.1f times), %.2f MiB counted at its most, "
                  "%.0f%% of its bound of %.0f MiB: %s",
                  name.c_str(), static_cast<double>(text.size()) / MiB, static_cast<double>(treeBytes) / MiB,
                  static_cast<double>(treeBytes) / static_cast<double>(text.size()), static_cast<double>(peak) / MiB,
                  100.0 * static_cast<double>(peak) / static_cast<double>(bound), static_cast<double>(bound) / MiB,
                  refused(text, bound) ? "refused" : "read");
    figures.emplace_back(figure);
    std::puts(figure);
}

void projectTrees(std::vector<std::string>& figures) {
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
    for (auto const& file : files) treeFigure(figures, file.name, file.text, OstrelIot::MAX_JSON_FILE_TREE_BYTES);
}

// What the tree of the largest bodies the clients send takes of the heap
// against its text, and whether a body's bound (MAX_JSON_BODY_TREE_BYTES;
// MAX_JSON_ELEMENT_TREE_BYTES for an element of a list of definitions)
// refuses it: the bounds are chosen above the legitimate ones and below
// what a body of small values within the servers' bound of text makes.
void bodyTrees(std::vector<std::string>& figures) {
    constexpr std::size_t MiB = 1024 * 1024;
    struct Body {
        std::string name;
        std::string text;
        std::size_t bound;
    };
    std::vector<Body> bodies;
    // A write of a whole text array of 65,536 elements (the editor's PUT of
    // a tag), its texts as long as the queue of writes still takes it whole.
    {
        constexpr std::size_t ELEMENTS = OstrelIot::DefinitionBounds::MAX_ARRAY_SIZE;
        std::size_t length = 1;
        auto const order = [](std::size_t textLength) {
            std::vector<OstrelIot::WriteTagRequest> requests(ELEMENTS);
            for (std::size_t i = 0; i < ELEMENTS; ++i) {
                requests[i].id = "TextArray";
                requests[i].value = OstrelIot::TagValue(std::string(textLength, 't'));
                requests[i].index = i;
            }
            return requests;
        };
        while (OstrelIot::WriteOrderBounds::fault(order(length * 2)).empty()) length *= 2;
        for (std::size_t step = length / 2; step > 0; step /= 2) {
            if (OstrelIot::WriteOrderBounds::fault(order(length + step)).empty()) length += step;
        }
        nlohmann::json tag{{"id", "TextArray"}, {"name", "TextArray"}, {"values", nlohmann::json::array()}};
        for (std::size_t i = 0; i < ELEMENTS; ++i) {
            tag["values"].push_back({{"state", "OK"}, {"value", std::string(length, 't')}});
        }
        bodies.push_back({"the largest write of a text array (65,536 texts of " + std::to_string(length) + " bytes)",
                          tag.dump(), OstrelIot::MAX_JSON_BODY_TREE_BYTES});
        nlohmann::json numbers{{"id", "NumberArray"}, {"values", nlohmann::json::array()}};
        for (std::size_t i = 0; i < ELEMENTS; ++i) numbers["values"].push_back({{"state", "OK"}, {"value", 1.5 * i}});
        bodies.push_back(
            {"a write of a number array of 65,536 elements", numbers.dump(), OstrelIot::MAX_JSON_BODY_TREE_BYTES});
    }
    // Loggers of many elements, each named as the data logger names them.
    for (std::size_t const elements : {10'000, 50'000, 100'000}) {
        nlohmann::json logger{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                              {"tags", nlohmann::json::array()},
                              {"scanRate", 1000},
                              {"hasChecksum", false}};
        for (std::size_t i = 0; i < elements; ++i) {
            logger["tags"].push_back(
                {{"id", "2_" + std::to_string(i / 100) + "_" + std::to_string(i % 100)}, {"threshold", 0.0}});
        }
        bodies.push_back({"a logger of " + std::to_string(elements) + " elements", logger.dump(),
                          OstrelIot::MAX_JSON_BODY_TREE_BYTES});
    }
    // One tag definition at every bound of its texts, an element of a list
    // of definitions.
    {
        auto definition = OstrelIot::TagDefinitionConverter::toJson(OstrelIot::TagDefinition{});
        definition["id"] = std::string(OstrelIot::DefinitionBounds::MAX_TAG_ID_BYTES, 'i');
        definition["name"] = std::string(OstrelIot::DefinitionBounds::MAX_TAG_NAME_BYTES, 'n');
        definition["additionalDriverValue"] =
            std::string(OstrelIot::DefinitionBounds::MAX_ADDITIONAL_DRIVER_VALUE_BYTES, 'a');
        definition["defaultValue"] = std::string(4 * OstrelIot::DefinitionBounds::MAX_TEXT_LENGTH, 'd');
        for (std::size_t i = 0; i < OstrelIot::DefinitionBounds::MAX_DRIVER_PARAMETERS; ++i) {
            auto name = std::to_string(i);
            name.resize(OstrelIot::DefinitionBounds::MAX_DRIVER_PARAMETER_NAME_BYTES, 'p');
            definition["driverParameters"][name] =
                std::string(OstrelIot::DefinitionBounds::MAX_DRIVER_PARAMETER_VALUE_BYTES, 'v');
        }
        bodies.push_back(
            {"a tag definition at the bounds of its texts", definition.dump(), OstrelIot::MAX_JSON_ELEMENT_TREE_BYTES});
    }
    // The example project's definitions, one by one, the largest of them.
    {
        std::string largest;
        auto const example = OstrelIot::Testing::readExampleJson("Tags.json");
        for (auto const& tag : example.at("Tags")) {
            auto text =
                OstrelIot::TagDefinitionConverter::toJson(OstrelIot::TessalWebTagDefinitionConverter::fromJson(tag))
                    .dump();
            if (text.size() > largest.size()) largest = std::move(text);
        }
        bodies.push_back({"the example's largest tag definition", largest, OstrelIot::MAX_JSON_ELEMENT_TREE_BYTES});
    }
    // Records of half a MiB (the operator server's bound of a body), the
    // shape of a recipe's rows.
    bodies.push_back({"records of 512 KiB",
                      repeated(512 * 1024, R"({"viewId":"RecipeView","rows":[)",
                               R"([{"Key":"Name","Value":"H7a"},{"Key":"Speed","Value":"7"}])", "]}"),
                      OstrelIot::MAX_JSON_BODY_TREE_BYTES});
    // What a body of small values within the editor's bound of text makes.
    bodies.push_back(
        {"small objects, 16 MiB", repeated(16 * MiB, "[", "{}", "]"), OstrelIot::MAX_JSON_BODY_TREE_BYTES});
    for (auto const& body : bodies) treeFigure(figures, "the body " + body.name, body.text, body.bound);
}

// What parsing a small body costs per request, the way the routes parsed it
// before their trees were counted (the nesting counted, then the library's
// parse) and as they parse it now (parseJsonBody): the least time per parse
// of a few rounds of many parses.
void smallBodies(std::vector<std::string>& figures) {
    struct Small {
        char const* name;
        std::string text;
    };
    Small const smalls[] = {
        {"a write", R"({"tagId":"2_15_0","value":42.5})"},
        {"a registration", repeated(600, R"({"tagIds":[)", R"("2_1_0")", "]}")},
        {"a tag definition", OstrelIot::TagDefinitionConverter::toJson(OstrelIot::TagDefinition{}).dump()},
        {"records of 8 KiB", repeated(8 * 1024, R"({"viewId":"RecipeView","rows":[)",
                                      R"([{"Key":"Name","Value":"H7a"},{"Key":"Speed","Value":"7"}])", "]}")},
    };
    for (auto const& small : smalls) {
        constexpr int PARSES = 2'000;
        auto const perParse = [&small](auto const& parseOnce) {
            double best = 1e18;
            for (int round = 0; round < 5; ++round) {
                auto const cpu = threadCpuMs();
                for (int i = 0; i < PARSES; ++i) {
                    auto const value = parseOnce(small.text);
                    if (value.is_null()) std::puts("unexpected");
                }
                best = std::min(best, (threadCpuMs() - cpu) * 1e3 / PARSES);
            }
            return best;
        };
        auto const before = perParse([](std::string const& text) {
            if (OstrelIot::jsonNestingDepth(text) > OstrelIot::MAX_JSON_DEPTH) std::puts("unexpected");
            return nlohmann::json::parse(text);
        });
        auto const now = perParse([](std::string const& text) { return OstrelIot::parseJsonBody(text); });
        char figure[200];
        std::snprintf(figure, sizeof figure,
                      "small body CPU per parse, %s (%zu bytes): %.2f us unbounded, %.2f us with its tree counted",
                      small.name, small.text.size(), before, now);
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
    bodyTrees(figures);
    smallBodies(figures);
    for (auto const& figure : figures) std::puts(figure.c_str());
    std::printf("largest body of every shape parsed within 100 ms CPU: %.1f MiB\n", static_cast<double>(within) / MiB);
    return 0;
}
