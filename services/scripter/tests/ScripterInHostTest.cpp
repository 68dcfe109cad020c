// The script engine in the host composed as main composes it, on the example
// project: its task list arrives, the cyclic task counts in a tag every
// second, and the engine stops with the host.
#include "ostrel/testing/StopAtScopeEnd.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <functional>
#include <map>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace std::chrono_literals;

namespace {

TagValue valueOf(std::vector<Tag> const& tags, std::string const& id) {
    for (auto const& tag : tags) {
        if (tag.id == id && !tag.values.empty()) return tag.values[0].value;
    }
    return {};
}

}  // namespace

TEST(ScripterInHost, TheExamplesCyclicTaskTicks) {
    SystemService::Testing::HostFolders folders;
    folders.copyExampleProject();
    OstrelIot::Testing::LogCapture log;
    auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });
    OstrelIot::Testing::StopAtScopeEnd const stopAtEnd(running, [&] { host.systemService->stop(); });
    ASSERT_TRUE(log.waitFor("scripter: run cyclic scripts with 500 msec", 15s)) << log.dump();

    auto cache = host.broker->getTagCacheService();
    std::vector<Tag> tags;
    // The counter task runs every second, from its first run on.
    ASSERT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            tags = cache->readAll(std::nullopt);
            auto const cycles = valueOf(tags, "2_12");
            return cycles.isNumber() && cycles.get<double>() >= 2;
        },
        10s))
        << log.dump();

    host.systemService->stop();
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(log.contains("scripter: current instance stopped")) << log.dump();
}

// A picture list that cannot be read costs the scripts their picture names,
// not their runs: the service starts and the example's task ticks.
TEST(ScripterInHost, ABrokenPictureListLeavesTheScriptsRunning) {
    struct Case {
        std::string what;
        std::function<void(std::filesystem::path const&)> make;
    };
    Case const cases[] = {
        {"no JSON", [](auto const& file) { OstrelIot::Testing::writeTextFile(file, "{\"pictures\": ["); }},
        {"a folder",
         [](auto const& file) {
             std::filesystem::remove(file);
             std::filesystem::create_directories(file / "inside");
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SystemService::Testing::HostFolders folders;
        folders.copyExampleProject();
        c.make(folders.project() / "RorEdur" / "config.json");
        OstrelIot::Testing::LogCapture log;
        auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
        auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });
        OstrelIot::Testing::StopAtScopeEnd const stopAtEnd(running, [&] { host.systemService->stop(); });
        ASSERT_TRUE(log.waitFor("scripter: run cyclic scripts with 500 msec", 15s)) << log.dump();
        auto cache = host.broker->getTagCacheService();
        EXPECT_TRUE(OstrelIot::Testing::eventually(
            [&] {
                auto const cycles = valueOf(cache->readAll(std::nullopt), "2_12");
                return cycles.isNumber() && cycles.get<double>() >= 1;
            },
            10s))
            << log.dump();
        host.systemService->stop();
        EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(log.count("scripts run without picture names"), 1u) << log.dump();
    }
}

// While a script runs, an operator's calls wait for the engine: what they
// hold is bounded in bytes, and the calls past it are refused with a warning.
TEST(ScripterInHost, CallsWaitingForTheEngineAreBoundedInBytes) {
    SystemService::Testing::HostFolders folders;
    folders.copyExampleProject();
    OstrelIot::Testing::writeTextFile(folders.project() / "scripter" / "Busy.js",
                                      "export function ___constructor() {}\n"
                                      "export function ___getUsedTags() { return {}; }\n"
                                      "export function ___setUsedTags() {}\n"
                                      "export function ___getUsedVars() { return {}; }\n"
                                      "export function ___resetScriptValues() {}\n"
                                      "export function ___program() { for (;;) {} }\n"
                                      "export function take(text) {}\n");
    OstrelIot::Testing::LogCapture log;
    auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });
    OstrelIot::Testing::StopAtScopeEnd const stopAtEnd(running, [&] { host.systemService->stop(); });
    ASSERT_TRUE(log.waitFor("scripter: run cyclic scripts with 500 msec", 15s)) << log.dump();
    auto scripter = host.broker->getScripterService();
    TaskEntry busy;
    busy.name = busy.scriptname = "Busy";
    busy.condition = 255;
    // Runs until the loop guard ends it, about a second of computing.
    scripter->startScript(busy, 7, "127.0.0.1");
    TaskEntry call = busy;
    call.moduleName = "Busy";
    call.functionName = "take";
    call.parameters = {TagValue(std::string(std::size_t{1} << 20, 'p'))};
    for (int i = 0; i < 100; ++i) scripter->startScript(call, 7, "127.0.0.1");
    EXPECT_TRUE(
        log.waitFor("scripter: call of script \"Busy\" refused: calls of 16777216 bytes wait for the "
                    "engine already",
                    10s))
        << log.dump();
    host.systemService->stop();
    EXPECT_EQ(running.wait_for(30s), std::future_status::ready);
}

// Operators' cyclic tasks of many addresses, up to the engine's bound: the
// example's own cyclic task holds a place of it, so a start is refused
// before it is answered once the engine holds its bound, and every start
// answered as taken runs (the engine refuses none of them afterwards).
TEST(ScripterInHost, EveryOperatorsCyclicTaskAnsweredAsTakenRuns) {
    SystemService::Testing::HostFolders folders;
    folders.copyExampleProject();
    OstrelIot::Testing::LogCapture log;
    auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });
    OstrelIot::Testing::StopAtScopeEnd const stopAtEnd(running, [&] { host.systemService->stop(); });
    ASSERT_TRUE(log.waitFor("scripter: run cyclic scripts with 500 msec", 15s)) << log.dump();
    auto scripter = host.broker->getScripterService();
    std::vector<std::string> taken;
    std::size_t refused = 0;
    for (int address = 0; address < 70; ++address) {
        for (int picture = 0; picture < 4; ++picture) {
            TaskEntry entry;
            entry.name = "A" + std::to_string(address) + "P" + std::to_string(picture);
            entry.scriptname = "Counter";
            entry.condition = 0;
            auto const answer = scripter->startScript(entry, static_cast<std::uint32_t>(100 + address),
                                                      "127.0.1." + std::to_string(address));
            if (answer.queued && answer.refusal.empty()) {
                taken.push_back(entry.name);
            } else {
                EXPECT_EQ(answer.refusal, "256 cyclic tasks run already") << entry.name;
                ++refused;
            }
        }
    }
    // The example's task list has one cyclic task.
    EXPECT_EQ(taken.size(), 255u);
    EXPECT_EQ(refused, 70u * 4 - 255);
    // The starts run in order: once the last taken one is made, the engine
    // has seen them all.
    ASSERT_TRUE(log.waitFor("scripter: task " + taken.back() + " created from script Counter", 30s)) << log.dump();
    EXPECT_EQ(log.count(" created from script Counter"), taken.size() + 1) << log.dump();
    for (std::size_t session = 100; session < 170; ++session) {
        EXPECT_FALSE(log.contains("refused for session " + std::to_string(session) + ": ")) << log.dump();
    }
    host.systemService->stop();
    EXPECT_EQ(running.wait_for(30s), std::future_status::ready);
}

// A shutdown script that never returns does not keep the program from
// stopping: after "scriptShutdownTimeout", counted from its begin however
// late a loaded machine lets it begin, the engine ends it and says so. The
// shutdown script after it is then not run, and that is said too.
TEST(ScripterInHost, AShutdownScriptThatNeverReturnsIsEndedAfterTheWait) {
    SystemService::Testing::HostFolders folders;
    folders.copyExampleProject();
    auto const scripts = folders.project() / "scripter";
    OstrelIot::Testing::writeTextFile(scripts / "Shutdown.js",
                                      "export function ___constructor() {}\n"
                                      "export function ___getUsedTags() { return {}; }\n"
                                      "export function ___setUsedTags() {}\n"
                                      "export function ___getUsedVars() { return {}; }\n"
                                      "export function ___resetScriptValues() {}\n"
                                      "export function ___program() { for (;;) {} }\n");
    auto configuration = nlohmann::json::parse(std::ifstream(scripts / "configuration.json"));
    configuration["tasks"].push_back(
        {{"intervall", 500}, {"name", "Report"}, {"scriptname", "Startup"}, {"condition", 18}});
    folders.writeJson(scripts / "configuration.json", configuration);
    folders.writeJson(folders.configuration() / "scripter-configuration.json",
                      {{"scriptInfiniteCheck", false}, {"scriptShutdownTimeout", 300}});
    OstrelIot::Testing::LogCapture log;
    auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });
    OstrelIot::Testing::StopAtScopeEnd const stopAtEnd(running, [&] { host.systemService->stop(); });
    ASSERT_TRUE(log.waitFor("scripter: run cyclic scripts with 500 msec", 15s)) << log.dump();

    host.systemService->stop();
    EXPECT_EQ(running.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(log.contains("scripter: shutdown scripts did not finish within 300 ms")) << log.dump();
    EXPECT_TRUE(log.contains("scripter: run Shutdown::ParkLine error Error: script terminated")) << log.dump();
    EXPECT_TRUE(log.contains("scripter: shutdown script Startup::Report not run: the engine stops")) << log.dump();
}
