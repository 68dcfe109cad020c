// Script engine figures: how many system calls a script makes per second,
// and the run time of a typical script function (read 10 tags, compute,
// write 2) through the natives the stub classes use; what calls with long
// texts (an operator's function call of 500 KB that names a tag with it)
// take: the engine's heap at its highest and the process's resident memory;
// and what one script can make the process hold at the default heap limit.
// "one-statement" adds what one statement can make it hold before any look
// at the heap sees it (some GB: run it alone on a machine with the room).
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/script-engine/FunctionMap.hpp"
#include "ostrel/script-engine/ScriptInterop.hpp"
#include "ostrel/script-engine/ScriptSystemFunctions.hpp"
#include "ostrel/testing/ProcessFigures.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::Scripter;
using OstrelIot::Testing::resetResidentPeak;
using OstrelIot::Testing::statusMegabytes;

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

// What one script made the process hold, run after run as a cyclic task
// runs it, in an engine of its own at the default heap limit.
struct Held {
    std::string what;
    int runs = 0;
    int stopped = 0;
    double heapPeak = 0;
    double residentGrowth = 0;
};

// The engine's heap at its highest (looked at inside the runs as well, by
// the script's calls of "Sample") and the process's resident memory at its
// peak above where it began, in MB.
Held heldByScript(std::string what, std::string const& body, std::string const& argument, int runs) {
    Held held{std::move(what), runs};
    Context context;
    ScriptInterop interop(std::make_shared<NoProject>(), std::make_shared<FileHandling>());
    interop.initDataManager(&context, &context);
    interop.initStopInfiniteContext(10000, 100);
    std::size_t heapPeak = 0;
    context.functions.registerFunction(
        interop.registerSystemFunction("Sample", [&](SystemCallValues&) -> SystemCallValue {
            heapPeak = std::max(heapPeak, interop.heapBytes());
            return std::nullopt;
        }));
    auto const run = interop.run(interop.parse("var keep = null; (function (n) { " + body + " })", ParseKind::Script));
    double const residentBefore = statusMegabytes("VmRSS:");
    resetResidentPeak();
    for (int i = 0; i < runs; ++i) {
        if (interop.runFnc(run, {argument}).isError()) ++held.stopped;
        heapPeak = std::max(heapPeak, interop.heapBytes());
    }
    held.residentGrowth = (statusMegabytes("VmHWM:") - residentBefore) * (1 << 20) / 1e6;
    held.heapPeak = static_cast<double>(heapPeak) / 1e6;
    return held;
}

std::vector<Held> heldByScripts(bool oneStatement) {
    // Large blocks get pages of their own that go back to the system when
    // freed, as in the program.
    limitHeapArenas();
    std::string const remake =
        "keep = null; const a = new Float64Array(n / 8); for (let i = 0; i < a.length; i += 512) a[i] = i; "
        "Sample(); keep = a;";
    auto const limit = EngineLimits{}.heapLimitBytes;
    std::vector<Held> held;
    held.push_back(heldByScript(fmt::format("keeps one buffer of {:.1f} MB, makes the next in each run",
                                            static_cast<double>(limit / 4 * 3) / 1e6),
                                remake, std::to_string(limit / 4 * 3), 50));
    held.push_back(heldByScript("keeps one buffer of 56.0 MB, makes the next in each run", remake, "56000000", 50));
    held.push_back(heldByScript("keeps buffers of 1 MiB until the limit stops it",
                                "const kept = []; for (;;) { const b = new Uint8Array(1 << 20); "
                                "for (let i = 0; i < b.length; i += 4096) b[i] = 1; kept.push(b); Sample(); }",
                                "0", 20));
    if (oneStatement) {
        held.push_back(heldByScript("joins a text of 2^30 - 2 two-byte characters",
                                    "let p = 'a\\u0101', s = p; for (let k = 2; k < 30; k++) { p = p + p; s = s + p; } "
                                    "return s.indexOf('z');",
                                    "0", 1));
        held.push_back(heldByScript("copies a buffer of 1 GiB into another",
                                    "const a = new Uint8Array(2 ** 30); const b = new Uint8Array(2 ** 30); b.set(a);",
                                    "0", 1));
    }
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::off);
    // One engine context per thread at a time: these first, each in an
    // engine of its own.
    auto const held = heldByScripts(argc > 1 && std::string_view(argv[1]) == "one-statement");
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
    std::printf("what a script makes the process hold at the default heap limit of %zu MiB:\n",
                EngineLimits{}.heapLimitBytes >> 20);
    for (auto const& one : held) {
        std::printf("  %s: %d of %d runs stopped, engine heap at most %.1f MB, resident peak %+.1f MB\n",
                    one.what.c_str(), one.stopped, one.runs, one.heapPeak, one.residentGrowth);
    }
    return 0;
}
