// Script engine figures: how many system calls a script makes per second,
// and the run time of a typical script function (read 10 tags, compute,
// write 2) through the natives the stub classes use; and what calls with
// long texts (an operator's function call of 500 KB that names a tag with
// it) take: the engine's heap at its highest and the process's resident
// memory.
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/script-engine/FunctionMap.hpp"
#include "ostrel/script-engine/ScriptInterop.hpp"
#include "ostrel/script-engine/ScriptSystemFunctions.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unordered_map>

using namespace OstrelIot;
using namespace OstrelIot::Scripter;

namespace {

class NoProject final : public IProjectHelper {
public:
    std::filesystem::path getCurrentProjectDirectory() const override { return std::filesystem::temp_directory_path(); }
    void setCurrentProject(std::string const&) const override {}
    std::string getCurrentProjectName() const override { return "bench"; }
    std::string getCurrentProjectVersion() const override { return {}; }
    std::unordered_set<std::string> getAllProjectNames() const override { return {}; }
    void deleteProject(std::string const&) const override {}
};

class NoNotifications final : public IScripterUpdateHandler {
public:
    void sendBroadcastScriptNotification(std::vector<nlohmann::json>) override {}
    void sendMulticastScriptNotification(std::vector<std::uint32_t>, std::vector<nlohmann::json>) override {}
};

// Stands in for the script context: the function map and a tag table.
class Context final : public IScriptInterop, public IScriptTagInterop {
public:
    SystemCallValue runFnc(std::uint32_t functionValue, SystemCallValues& values) override {
        return functions.run(functionValue, values);
    }
    bool getTagValues(std::unordered_map<std::string, TagValue>& values) override {
        for (auto& [id, value] : values) {
            auto const found = tags.find(id);
            value = found != tags.end() ? found->second : TagValue();
        }
        return true;
    }
    bool setTagValues(std::unordered_map<std::string, TagValue> const& values) override {
        for (auto const& [id, value] : values) tags[id] = value;
        return true;
    }
    FunctionMap functions;
    std::unordered_map<std::string, TagValue> tags;
};

template <class Run>
double secondsFor(Run run, int repetitions) {
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < repetitions; ++i) run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's resident memory in MB.
double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::warn);
    Context context;
    ScriptInterop interop(std::make_shared<NoProject>(), std::make_shared<FileHandling>());
    interop.initDataManager(&context, &context);
    interop.registerGetTagValues();
    interop.registerSetTagValues();
    ScriptSystemFunctions systemFunctions(std::make_shared<NoNotifications>(), std::make_shared<PictureNamesJson>());
    if (!systemFunctions.registerSystemFunctions(interop, context.functions)) {
        std::fprintf(stderr, "system calls not registered\n");
        return 1;
    }
    interop.initStopInfiniteContext(10000, 100);
    for (int i = 0; i < 12; ++i) context.tags[fmt::format("2_{}_0", i)] = TagValue(static_cast<double>(i));

    // Well inside the loop guard's budget of about 1 s of computing per run,
    // also in a slow build: a run the guard ends would count calls it did
    // not make.
    constexpr int callsPerRun = 200'000;
    constexpr int callRuns = 15;
    auto calls = interop.parseFnc("let sum = 0; for (let i = 0; i < n; ++i) sum += Sqrt(i); return sum;", "n");
    auto const count = std::to_string(callsPerRun);
    interop.runFnc(calls, {"1000"});
    double const callSeconds = secondsFor([&] { interop.runFnc(calls, {count}); }, callRuns);

    auto typical = interop.parseFnc(
        "const tags = {};"
        "for (let i = 0; i < 10; ++i) tags['2_' + i + '_0'] = 0;"
        "___getTagValues(tags);"
        "let sum = 0; let max = -Infinity;"
        "for (const id in tags) { sum += tags[id]; max = Math.max(max, tags[id]); }"
        "___setTagValues({'2_10_0': sum / 10, '2_11_0': Abs(max - sum / 10)});",
        "");
    constexpr int runs = 100'000;
    for (int i = 0; i < 1000; ++i) interop.runFnc(typical, {});
    double const runSeconds = secondsFor([&] { interop.runFnc(typical, {}); }, runs);

    // The call text as the scripter's stub receives it.
    auto named = interop.parseFnc(
        "const request = JSON.parse(call); ___setTagValues({'2_0_0': String(request.parameters[0])}); return id;",
        "id, call");
    std::string const call =
        R"({"moduleName":"Counter","functionName":"nameBatch","parameters":[")" + std::string(500'000, 'q') + R"("]})";
    constexpr int longCalls = 2000;
    double const residentBefore = residentMegabytes();
    std::size_t heapPeak = 0;
    double const longSeconds = secondsFor(
        [&] {
            interop.runFnc(named, {"1", call});
            heapPeak = std::max(heapPeak, interop.heapBytes());
        },
        longCalls);
    double const residentAfter = residentMegabytes();

    std::printf("system calls from script: %.0f calls/s\n", double{callRuns} * callsPerRun / callSeconds);
    std::printf("typical script function (read 10 tags, compute, write 2): %.2f us\n", runSeconds / runs * 1e6);
    std::printf(
        "calls with a text of 500 KB (%d): %.2f ms each, engine heap at most %.1f MB, resident %.1f -> %.1f MB "
        "(%.1f MB in use by malloc)\n",
        longCalls, longSeconds / longCalls * 1e3, static_cast<double>(heapPeak) / 1e6, residentBefore, residentAfter,
        static_cast<double>(mallinfo2().uordblks) / 1e6);
    return 0;
}
