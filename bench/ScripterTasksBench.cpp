// Scripter figures: 100 cyclic tasks at 100 ms, each reading 10 tags and
// writing 2, on one scripter thread as the service runs them. Prints runs
// per second, how late each run starts behind its period (p50, p99) and the
// process's CPU share while the tasks cycle.
#include "ScriptContext.hpp"
#include "TaskPool.hpp"

#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <unordered_map>

using namespace OstrelIot;
using namespace OstrelIot::Scripter;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int TASKS = 100;
constexpr std::uint16_t PERIOD_MS = 100;
constexpr auto WINDOW = std::chrono::seconds(10);

class Project final : public IProjectHelper {
public:
    explicit Project(std::filesystem::path folder) : folder(std::move(folder)) {}
    std::filesystem::path getCurrentProjectDirectory() const override { return folder; }
    void setCurrentProject(std::string const&) const override {}
    std::string getCurrentProjectName() const override { return "bench"; }
    std::string getCurrentProjectVersion() const override { return {}; }
    std::unordered_set<std::string> getAllProjectNames() const override { return {}; }
    void deleteProject(std::string const&) const override {}
    std::filesystem::path folder;
};

class NoNotifications final : public IScripterUpdateHandler {
public:
    void sendBroadcastScriptNotification(std::vector<nlohmann::json>) override {}
    void sendMulticastScriptNotification(std::vector<std::uint32_t>, std::vector<nlohmann::json>) override {}
};

// The tag values, and the start of every run: each task has a session of its
// own, so the first tag read of a run names the task. Used on the scripter
// thread only.
class Tags final : public IScriptTagUpdate {
public:
    TagValue getTagValue(std::string const& id, SessionId) override {
        auto const found = values.find(id);
        return found == values.end() ? TagValue{} : found->second;
    }
    bool setTagValue(std::string const& id, TagValue const& value, SessionId) override {
        values[id] = value;
        return true;
    }
    bool registerTagIds(std::vector<std::string> const&, SessionId) override { return true; }
    bool getTagValues(std::unordered_map<std::string, TagValue>& wanted, SessionId session) override {
        auto const now = Clock::now();
        if (measuring) {
            if (auto const last = lastStart.find(session); last != lastStart.end()) {
                auto const gap = std::chrono::duration<double, std::milli>(now - last->second).count();
                lagsMs.push_back(std::max(0.0, gap - PERIOD_MS));
            }
            ++runs;
        }
        lastStart[session] = now;
        for (auto& [id, value] : wanted) value = getTagValue(id, session);
        return true;
    }
    bool setTagValues(std::unordered_map<std::string, TagValue> const& changed, SessionId session) override {
        for (auto const& [id, value] : changed) setTagValue(id, value, session);
        return true;
    }

    bool measuring = false;
    std::uint64_t runs = 0;
    std::vector<double> lagsMs;
    std::map<SessionId, Clock::time_point> lastStart;
    std::unordered_map<std::string, TagValue> values;
};

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto const seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::warn);
    auto const folder = std::filesystem::temp_directory_path() / fmt::format("scripter-bench-{}", ::getpid());
    std::filesystem::create_directories(folder / "scripter");
    std::ofstream(folder / "scripter" / "Mix.js") << R"js(
let tags = {};
const vars = { runs: 0 };
const ids = ['2_1_0','2_2_0','2_3_0','2_4_0','2_5_0','2_6_0','2_7_0','2_8_0','2_9_0','2_10_0'];
export function ___constructor() {}
export function ___getUsedTags() { const used = {}; for (const id of ids) used[id] = null; used['2_20_0'] = null; used['2_21_0'] = null; return used; }
export function ___setUsedTags(current) { tags = current; }
export function ___getUsedVars() { return vars; }
export function ___resetScriptValues() { vars.runs = 0; }
export function ___program() {
    let sum = 0;
    for (const id of ids) sum += tags[id] || 0;
    vars.runs += 1;
    tags['2_20_0'] = sum;
    tags['2_21_0'] = vars.runs;
}
)js";

    Tags tags;
    for (int i = 1; i <= 10; ++i) tags.values[fmt::format("2_{}_0", i)] = static_cast<double>(i);
    auto loop = std::make_shared<ServiceAsioHandler>(ServiceName{"scripter"});
    std::shared_ptr<ScriptContext> context;
    std::unique_ptr<TaskPool> pool;
    // Each task's cycle holds the pool until its last turn: the pool goes
    // only when every cycle has ended, as the tasks end at a stop. Counted
    // on the loop.
    std::size_t cycling = 0;
    bool ending = false;
    std::promise<void> everyCycleEnded;
    auto const cycleEnded = [&] {
        if (--cycling == 0 && ending) everyCycleEnded.set_value();
    };
    loop->callInContextReturn<bool>([&] {
        auto pictures = std::make_shared<PictureNamesJson>();
        context = std::make_shared<ScriptContext>(
            std::make_shared<Project>(folder), std::make_shared<FileHandling>(), pictures,
            std::make_unique<ScriptSystemFunctions>(std::make_shared<NoNotifications>(), pictures));
        pool = std::make_unique<TaskPool>(context);
        pool->setAsyncHandler([&](std::uint16_t period, std::function<bool()> job) {
            ++cycling;
            loop->callInContextCyclic(period, [&cycleEnded, job = std::move(job)] {
                if (job()) return true;
                cycleEnded();
                return false;
            });
        });
        pool->setScriptTagExchange(tags);
        // Operator-started tasks cycle at the task list's cycle time.
        pool->newTaskDefinition({}, TaskDefinition{PERIOD_MS, {}});
        for (int i = 0; i < TASKS; ++i) {
            TaskEntry entry;
            entry.name = fmt::format("t{}", i);
            entry.scriptname = "Mix";
            entry.condition = 0;
            pool->startTask({}, entry, static_cast<SessionId>(i + 1));
        }
        return true;
    });
    // One period to settle, then the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * PERIOD_MS));
    loop->callInContextReturn<bool>([&] { return tags.measuring = true; });
    auto const cpuStart = processCpuSeconds();
    auto const wallStart = Clock::now();
    std::this_thread::sleep_for(WINDOW);
    std::uint64_t runs = 0;
    std::vector<double> lags;
    loop->callInContextReturn<bool>([&] {
        tags.measuring = false;
        runs = tags.runs;
        lags = tags.lagsMs;
        return true;
    });
    double const wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    double const cpu = processCpuSeconds() - cpuStart;

    fmt::print("scripter: {} cyclic tasks at {} ms, 10 tags read and 2 written per run\n", TASKS, PERIOD_MS);
    fmt::print("runs per second: {:.0f} (ideal {})\n", static_cast<double>(runs) / wall, TASKS * 1000 / PERIOD_MS);
    fmt::print("lag behind the period: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", percentile(lags, 0.5),
               percentile(lags, 0.99), percentile(lags, 1.0));
    fmt::print("CPU: {:.1f} % of one core\n", 100.0 * cpu / wall);

    // The stop's end of the tasks: each cycle sees its task's end at its
    // next turn and ends; then no timer of the loop refers to the pool.
    loop->callInContextReturn<bool>([&] {
        ending = true;
        pool->doShutdown();
        if (cycling == 0) everyCycleEnded.set_value();
        return true;
    });
    if (everyCycleEnded.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Destroying the pool now would leave a cycle a pool that is gone.
        fmt::print(stderr, "scripter: {} cycles did not end at the stop\n", loop->callInContextReturn<std::size_t>([&] {
            return cycling;
        }));
        std::_Exit(1);
    }
    loop->callInContextReturn<bool>([&] {
        pool.reset();
        context.reset();
        return true;
    });
    loop->stop();
    std::filesystem::remove_all(folder);
    return 0;
}
