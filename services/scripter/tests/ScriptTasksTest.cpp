// Tasks and the task pool over the real engine and a project's script folder.
#include "ScriptContext.hpp"
#include "ScriptStub.hpp"
#include "Task.hpp"
#include "TaskPool.hpp"

#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ScriptTestSupport.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

using namespace OstrelIot;
using namespace OstrelIot::Scripter;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::writeTextFile;

namespace {

// The project's tag values as a script sees them, with every write recorded.
class TagTable : public IScriptTagUpdate {
public:
    struct Write {
        std::string id;
        TagValue value;
        SessionId session;
        bool operator==(Write const&) const = default;
    };

    TagValue getTagValue(std::string const& id, SessionId) override {
        std::lock_guard lock(mutex);
        auto const found = values.find(id);
        return found == values.end() ? TagValue{} : found->second;
    }
    bool setTagValue(std::string const& id, TagValue const& value, SessionId session) override {
        std::lock_guard lock(mutex);
        values[id] = value;
        writes.push_back({id, value, session});
        return true;
    }
    bool registerTagIds(std::vector<std::string> const&, SessionId) override { return true; }
    bool getTagValues(std::unordered_map<std::string, TagValue>& wanted, SessionId session) override {
        ++reads;
        for (auto& [id, value] : wanted) value = getTagValue(id, session);
        return true;
    }
    bool setTagValues(std::unordered_map<std::string, TagValue> const& changed, SessionId session) override {
        // The engine hands an unordered map: keep the record in id order.
        std::map<std::string, TagValue> const ordered(changed.begin(), changed.end());
        for (auto const& [id, value] : ordered) setTagValue(id, value, session);
        return true;
    }

    void set(std::string const& id, TagValue value) {
        std::lock_guard lock(mutex);
        values[id] = std::move(value);
    }
    std::vector<Write> allWrites() const {
        std::lock_guard lock(mutex);
        return writes;
    }
    std::size_t writesOf(std::string const& id) const {
        std::lock_guard lock(mutex);
        return std::count_if(writes.begin(), writes.end(), [&](Write const& write) { return write.id == id; });
    }

    std::atomic<int> reads{0};

private:
    mutable std::mutex mutex;
    std::map<std::string, TagValue> values;
    std::vector<Write> writes;
};

class NoNotifications : public IScripterUpdateHandler {
public:
    void sendBroadcastScriptNotification(std::vector<nlohmann::json>) override {}
    void sendMulticastScriptNotification(std::vector<std::uint32_t>, std::vector<nlohmann::json>) override {}
};

// The plumbing every script module of a project has; `body` adds the tags,
// the variables and the program.
std::string scriptModule(std::string const& tagIds, std::string const& body) {
    return "let tags = {};\n"
           "const vars = { runs: 0 };\n"
           "export function ___constructor(systemCalls, clearRequire) {}\n"
           "export function ___getUsedTags() { const used = {}; for (const id of [" +
           tagIds +
           "]) used[id] = null; return used; }\n"
           "export function ___setUsedTags(current) { tags = current; }\n"
           "export function ___getUsedVars() { return vars; }\n"
           "export function ___resetScriptValues() { vars.runs = 0; }\n" +
           body;
}

// One engine, its task pool and a project folder, all used on a scripter
// loop of the test's own, as the service does.
class ScriptEngineTest : public ::testing::Test {
protected:
    ScriptEngineTest() {
        std::filesystem::create_directories(project / "scripter");
        writeScript("Tick", scriptModule("'2_1_0', '2_2_0', '2_3_0'",
                                         "export function ___program() {\n"
                                         "    vars.runs += 1;\n"
                                         "    tags['2_1_0'] = tags['2_1_0'] + 1;\n"
                                         "    tags['2_2_0'] = 7;\n"
                                         "    tags['2_3_0'] = vars.runs;\n"
                                         "}\n"));
        writeScript(
            "Fail",
            scriptModule("'2_1_0'", "export function ___program() { tags['2_1_0'] = 99; throw new Error('boom'); }\n"));
        writeScript("Calc", scriptModule("'3_1_0'",
                                         "export function ___program() {}\n"
                                         "export function echo(text, count) { tags['3_1_0'] = text + count; }\n"));
        writeScript(
            "Once",
            scriptModule("'2_5_0'", "export function ___program() { tags['2_5_0'] = (tags['2_5_0'] || 0) + 1; }\n"));
        tags.set("2_1_0", 5.0);
        tags.set("2_2_0", 7.0);
    }

    ~ScriptEngineTest() override {
        onLoop([this] {
            life.reset();
            pool.reset();
            context.reset();
        });
        loop->stop();
    }

    void writeScript(std::string const& name, std::string const& text) {
        writeTextFile(project / "scripter" / (name + ".js"), text);
    }

    template <class Fn>
    void onLoop(Fn fn) {
        loop->callInContextReturn<bool>([&fn] {
            fn();
            return true;
        });
    }

    void build(ConfigurationMap configuration = {}, EngineLimits limits = {}) {
        onLoop([this, &configuration, limits] {
            auto pictures = std::make_shared<PictureNamesJson>();
            context = std::make_shared<ScriptContext>(
                std::make_shared<Scripter::Testing::FixedProjectHelper>(project), std::make_shared<FileHandling>(),
                pictures, std::make_unique<ScriptSystemFunctions>(std::make_shared<NoNotifications>(), pictures),
                limits);
            pool = std::make_unique<TaskPool>(context);
            // As the service does: a cycle still queued when the pool is gone
            // ends instead of calling into it.
            pool->setAsyncHandler([this](std::uint16_t period, std::function<bool()> job) {
                loop->callInContextCyclic(period, [token = std::weak_ptr<int>(life), job = std::move(job)] {
                    return !token.expired() && job();
                });
            });
            pool->setScriptTagExchange(tags);
            pool->setScriptConfig(configuration);
        });
    }

    // A task of the context alone, with its last outcome.
    struct Outcome {
        OutComeId id = 0;
        std::string text;
    };
    Outcome runTask(Task& task) {
        Outcome outcome;
        onLoop([&] {
            task.startScript();
            outcome = {task.stats.outcomeId, task.stats.outcomeText};
        });
        return outcome;
    }
    std::unique_ptr<Task> makeTask(TaskEntry entry, TaskId id, SessionId session = 0) {
        auto task = std::make_unique<Task>(std::move(entry), session, id, context);
        onLoop([&] {
            task->loadScript();
            context->createScriptTask(id);
        });
        return task;
    }

    OstrelIot::Testing::TempDirectory temp;
    std::filesystem::path project = temp.path() / "project";
    std::shared_ptr<ServiceAsioHandler> loop = std::make_shared<ServiceAsioHandler>(ServiceName{"scripter"});
    TagTable tags;
    std::shared_ptr<ScriptContext> context;
    std::unique_ptr<TaskPool> pool;
    std::shared_ptr<int> life = std::make_shared<int>(0);
};

TaskEntry entryOf(std::string name, std::string script, std::uint32_t condition = 0, std::uint16_t period = 500) {
    TaskEntry entry;
    entry.name = std::move(name);
    entry.scriptname = std::move(script);
    entry.condition = condition;
    entry.intervall = period;
    return entry;
}

TEST_F(ScriptEngineTest, RunsWriteOnlyChangedTagsAndEachTaskKeepsItsVariables) {
    build();
    auto first = makeTask(entryOf("first", "Tick"), 1, 4);
    auto second = makeTask(entryOf("second", "Tick"), 2);

    EXPECT_EQ(runTask(*first).id, OUTCOME_OK);
    EXPECT_EQ(runTask(*first).id, OUTCOME_OK);
    EXPECT_EQ(runTask(*second).id, OUTCOME_OK);

    // 2_2_0 is set to the value it had: never written. The run counter is
    // each task's own, although both share one module.
    using Write = TagTable::Write;
    EXPECT_THAT(tags.allWrites(),
                ::testing::ElementsAre(Write{"2_1_0", 6.0, 4}, Write{"2_3_0", 1.0, 4}, Write{"2_1_0", 7.0, 4},
                                       Write{"2_3_0", 2.0, 4}, Write{"2_1_0", 8.0, 0}, Write{"2_3_0", 1.0, 0}));
    onLoop([this] { EXPECT_TRUE(context->hasStubClass("Tick")); });
}

TEST_F(ScriptEngineTest, OutcomesOfRunsAndCalls) {
    build();
    struct Case {
        std::string what;
        TaskEntry entry;
        OutComeId first;
        std::string firstText;  // a part of it
        std::string secondText;
    };
    auto call = [](std::string module, std::string function, std::vector<TagValue> parameters) {
        auto entry = entryOf("call", module, CONDITION_SINGLE_CALL);
        entry.moduleName = std::move(module);
        entry.functionName = std::move(function);
        entry.parameters = std::move(parameters);
        return entry;
    };
    Case const cases[] = {
        {"throwing run", entryOf("t", "Fail"), OUTCOME_FAILED, "boom", "task disabled"},
        {"missing file", entryOf("t", "Missing"), OUTCOME_NOT_RUN,
         "there is no script Missing (no module file Missing.js)", "task disabled"},
        {"script name that is code", entryOf("t", "x';alert(1)//"), OUTCOME_NOT_RUN, "not a valid script name",
         "task disabled"},
        {"function with quote and line break", call("Calc", "echo", {"say \"hi\"\nnow ", 2}), OUTCOME_OK, "ok", "ok"},
        {"not exported", call("Calc", "missing", {}), OUTCOME_NOT_RUN, "missing is no exported function",
         "task disabled"},
        {"function name that is code", call("Calc", "echo(1);x", {}), OUTCOME_NOT_RUN, "not a valid function", ""},
    };
    TaskId id = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto task = makeTask(c.entry, ++id);
        auto const first = runTask(*task);
        EXPECT_EQ(first.id, c.first);
        EXPECT_THAT(first.text, ::testing::HasSubstr(c.firstText));
        if (!c.secondText.empty()) {
            EXPECT_EQ(runTask(*task).text, c.secondText);
        }
    }
    // The throwing run changed a tag before it threw: nothing was written.
    EXPECT_EQ(tags.writesOf("2_1_0"), 0u);
    // The second call sets the value the tag holds already: not written.
    EXPECT_EQ(tags.writesOf("3_1_0"), 1u);
    EXPECT_EQ(tags.getTagValue("3_1_0", 0), TagValue("say \"hi\"\nnow 2"));
    onLoop([this] { EXPECT_FALSE(context->hasStubClass("x';alert(1)//")); });
}

TEST_F(ScriptEngineTest, PoolRunsStartupOnceCyclesAndShutdown) {
    writeScript("Start", scriptModule("'2_6_0'", "export function ___program() { tags['2_6_0'] = 1; }\n"));
    writeScript("Stop", scriptModule("'2_7_0'", "export function ___program() { tags['2_7_0'] = 1; }\n"));
    build();
    TaskDefinition definition;
    definition.scriptCycleTimer = 20;
    definition.tasks = {entryOf("tick", "Tick", CONDITION_CYCLIC, 10), entryOf("start", "Start", CONDITION_STARTUP),
                        entryOf("stop", "Stop", CONDITION_SHUTDOWN)};
    onLoop([&] {
        pool->runStartupOnDefinitions();
        pool->newTaskDefinition({}, definition);
    });
    ASSERT_TRUE(eventually([&] { return tags.writesOf("2_1_0") >= 3; }));
    EXPECT_EQ(tags.writesOf("2_6_0"), 1u);
    EXPECT_EQ(tags.writesOf("2_7_0"), 0u);

    // A task list arriving again replaces the first: the startup scripts do
    // not run again, and each task is there once, the cycling one too
    // (the first list's ends at its next cycle).
    onLoop([&] { pool->newTaskDefinition({}, definition); });
    EXPECT_EQ(tags.writesOf("2_6_0"), 1u);
    ASSERT_TRUE(eventually([&] {
        std::size_t cycling = 0;
        onLoop([&] { cycling = pool->tasksOfCondition(CONDITION_CYCLIC).size(); });
        return cycling == 1;
    }));
    std::size_t waitingForTheStop = 0;
    onLoop([&] { waitingForTheStop = pool->tasksOfCondition(CONDITION_SHUTDOWN).size(); });
    EXPECT_EQ(waitingForTheStop, 1u);

    onLoop([&] { pool->doShutdown(); });
    EXPECT_EQ(tags.writesOf("2_7_0"), 1u);
    ASSERT_TRUE(eventually([&] {
        bool gone = false;
        onLoop([&] { gone = pool->tasksOfCondition(CONDITION_CYCLIC).empty(); });
        return gone;
    }));
}

TEST_F(ScriptEngineTest, OperatorTasksPerSession) {
    build();
    auto const cyclic = entryOf("count", "Tick", CONDITION_CYCLIC);
    std::size_t sessionTasks = 0;
    onLoop([&] {
        pool->startTask({}, cyclic, 4);
        pool->startTask({}, cyclic, 4);  // running already: ignored
        pool->startTask({}, cyclic, 5);
        // One-shot calls never count as running: each runs and is gone.
        pool->startTask({}, entryOf("once", "Once", CONDITION_SINGLE_CALL), 4);
        pool->startTask({}, entryOf("once", "Once", CONDITION_SINGLE_CALL), 4);
        sessionTasks = pool->tasksOfCondition(CONDITION_CYCLIC).size();
    });
    EXPECT_EQ(sessionTasks, 2u);
    EXPECT_EQ(tags.writesOf("2_5_0"), 2u);
    onLoop([&] {
        EXPECT_EQ(pool->cycleTime(), 500);
        EXPECT_EQ(pool->tasksOfCondition(CONDITION_SINGLE_CALL).size(), 0u);
        pool->signalTasksEnd(4);
    });
    // Session 4's task ends at its next due run; session 5's goes on.
    ASSERT_TRUE(eventually([&] {
        std::vector<SessionId> left;
        onLoop([&] {
            for (auto id : pool->tasksOfCondition(CONDITION_CYCLIC)) left.push_back(pool->getTask(id).session());
        });
        return left == std::vector<SessionId>{5};
    }));
}

// An operator's start is told once what became of it: done as the script
// begins to run (before the writes its run makes at its end; an error it
// raises then is its own), or why nothing runs.
TEST_F(ScriptEngineTest, AStartIsToldWhetherItsScriptBeganToRun) {
    build();
    auto const call = [](std::string module, std::string function, std::vector<TagValue> parameters = {}) {
        auto entry = entryOf("call", module, CONDITION_SINGLE_CALL);
        entry.moduleName = std::move(module);
        entry.functionName = std::move(function);
        entry.parameters = std::move(parameters);
        return entry;
    };
    struct Told {
        int times = 0;
        std::string refusal;
        std::size_t writesThen = 0;
    };
    std::map<std::string, Told> told;  // used on the loop only
    auto const outcome = [&](std::string const& what) {
        return std::make_shared<CallOutcome>([&told, &tags = tags, what](RequestOutcome const& given) {
            auto& one = told[what];
            ++one.times;
            one.refusal = given.refusal;
            one.writesThen = tags.writesOf("3_1_0");
        });
    };
    auto const longName = std::string(TaskPool::MAX_TASK_TEXT_BYTES + 1, 'x');
    std::map<std::string, std::string> const expected{
        {"call", ""},
        {"not exported", "ReferenceError: missing is no exported function of module Calc"},
        {"other module", "ReferenceError: module Tick is not loaded by script Calc"},
        {"no script", "there is no script Nothing (no module file Nothing.js)"},
        {"function name that is code", "not a valid function Calc.echo(1);x"},
        {"name past its bound", fmt::format("\"name\" takes {} bytes, at most {}", longName.size(),
                                            TaskPool::MAX_TASK_TEXT_BYTES)},
        {"raises", ""},
        {"cyclic", ""},
        {"cyclic again", ""},
    };
    onLoop([&] {
        pool->startTask({}, call("Calc", "echo", {"x", 1}), 4, nullptr, outcome("call"));
        pool->startTask({}, call("Calc", "missing"), 4, nullptr, outcome("not exported"));
        auto other = call("Calc", "echo");
        other.moduleName = "Tick";
        pool->startTask({}, other, 4, nullptr, outcome("other module"));
        pool->startTask({}, call("Nothing", "run"), 4, nullptr, outcome("no script"));
        pool->startTask({}, call("Calc", "echo(1);x"), 4, nullptr, outcome("function name that is code"));
        pool->startTask({}, entryOf(longName, "Once", CONDITION_SINGLE_CALL), 4, nullptr,
                        outcome("name past its bound"));
        pool->startTask({}, entryOf("t", "Fail", CONDITION_SINGLE_CALL), 4, nullptr, outcome("raises"));
        pool->startTask({}, entryOf("count", "Tick", CONDITION_CYCLIC), 4, nullptr, outcome("cyclic"));
    });
    // A cyclic task is told at its first run.
    ASSERT_TRUE(eventually([&] {
        bool ran = false;
        onLoop([&] { ran = told.contains("cyclic"); });
        return ran;
    }));
    onLoop([&] {
        pool->startTask({}, entryOf("count", "Tick", CONDITION_CYCLIC), 4, nullptr, outcome("cyclic again"));
    });
    onLoop([&] {
        for (auto const& [what, refusal] : expected) {
            SCOPED_TRACE(what);
            ASSERT_TRUE(told.contains(what));
            EXPECT_EQ(told.at(what).times, 1);
            EXPECT_EQ(told.at(what).refusal, refusal);
        }
        // Told before the call's write.
        EXPECT_EQ(told.at("call").writesThen, 0u);
    });
    EXPECT_EQ(tags.getTagValue("3_1_0", 0), TagValue("x1"));
}

// Every cyclic task runs each cycle on the one scripter thread: those that
// operators start are bounded per session and in all, and a start past them
// is refused with a warning (whose repeats are limited in turn).
TEST_F(ScriptEngineTest, CyclicTasksAreBoundedPerSessionAndInAll) {
    build();
    OstrelIot::Testing::LogCapture log;
    std::size_t inSession = 0;
    std::size_t inAll = 0;
    onLoop([&] {
        for (int i = 0; i < 20; ++i) {
            pool->startTask({}, entryOf("picture" + std::to_string(i), "Tick", CONDITION_CYCLIC), 4);
        }
        inSession = pool->tasksOfCondition(CONDITION_CYCLIC).size();
        for (SessionId session = 10; session < 40; ++session) {
            for (int i = 0; i < 16; ++i) {
                pool->startTask({}, entryOf("picture" + std::to_string(i), "Tick", CONDITION_CYCLIC), session);
            }
        }
        inAll = pool->tasksOfCondition(CONDITION_CYCLIC).size();
        // A one-shot call is no cyclic task: it still runs.
        pool->startTask({}, entryOf("once", "Once", CONDITION_SINGLE_CALL), 4);
    });
    EXPECT_EQ(inSession, TaskPool::MAX_CYCLIC_TASKS_PER_SESSION);
    EXPECT_EQ(inAll, TaskPool::MAX_CYCLIC_TASKS);
    EXPECT_EQ(tags.writesOf("2_5_0"), 1u);
    EXPECT_TRUE(
        log.contains("scripter: cyclic script \"Tick\" of picture \"picture16\" refused for session 4: 16 "
                     "cyclic tasks run in that session already"))
        << log.dump();
    EXPECT_TRUE(log.contains("refused for session 25: 256 cyclic tasks run already")) << log.dump();
    EXPECT_EQ(log.count("256 cyclic tasks run already"), LogRepeatLimiter::MAX_LINES) << log.dump();
    // The cycles log on the loop's thread: they end before the capture does.
    onLoop([this] {
        life.reset();
        pool.reset();
    });
}

// A project's own task list is bounded: the tasks past the count, and a task
// whose texts pass their bound, are left out with a line naming the bound;
// a second list takes the place of the first; an operator's script named
// past the bound is refused.
TEST_F(ScriptEngineTest, AProjectsTasksPastTheirBoundsAreLeftOutWithALine) {
    build();
    OstrelIot::Testing::LogCapture log;
    auto const longText = std::string(TaskPool::MAX_TASK_TEXT_BYTES + 1, 'n');
    TaskDefinition definition;
    // Startup scripts that nobody armed: they wait in the pool and never run.
    definition.tasks.push_back(entryOf(longText, "Once", CONDITION_STARTUP));
    for (std::size_t i = 0; i < TaskPool::MAX_PROJECT_TASKS + 44; ++i) {
        definition.tasks.push_back(entryOf("start" + std::to_string(i), "Once", CONDITION_STARTUP));
    }
    std::vector<std::size_t> held;
    std::string first;
    std::string last;
    onLoop([&] {
        pool->newTaskDefinition({}, definition);
        auto const ids = pool->tasksOfCondition(CONDITION_STARTUP);
        held.push_back(ids.size());
        first = pool->getTask(ids.front()).entry().name;
        last = pool->getTask(ids.back()).entry().name;
        pool->newTaskDefinition({}, {500, {entryOf("late", "Once", CONDITION_STARTUP)}});
        held.push_back(pool->tasksOfCondition(CONDITION_STARTUP).size());
        pool->startTask({}, entryOf(longText, "Tick", CONDITION_CYCLIC), 4);
        pool->startTask({}, entryOf("picture", longText, CONDITION_SINGLE_CALL), 4);
        held.push_back(pool->tasksOfCondition(CONDITION_CYCLIC).size());
    });
    EXPECT_EQ(held, (std::vector<std::size_t>{TaskPool::MAX_PROJECT_TASKS, 1, 0}));
    EXPECT_EQ(first, "start0");
    EXPECT_EQ(last, "start" + std::to_string(TaskPool::MAX_PROJECT_TASKS - 1));
    auto const textBound =
        fmt::format("takes {} bytes, at most {}", TaskPool::MAX_TASK_TEXT_BYTES + 1, TaskPool::MAX_TASK_TEXT_BYTES);
    EXPECT_TRUE(log.contains("of script \"Once\" is left out: \"name\" " + textBound)) << log.dump();
    EXPECT_TRUE(
        log.contains(fmt::format("scripter: 44 tasks of the project's task list are left out: at most {} "
                                 "tasks run",
                                 TaskPool::MAX_PROJECT_TASKS)))
        << log.dump();
    EXPECT_FALSE(log.contains("scripter: 1 tasks of the project's task list are left out")) << log.dump();
    EXPECT_TRUE(log.contains("refused for session 4: \"name\" " + textBound)) << log.dump();
    EXPECT_TRUE(log.contains("refused for session 4: \"scriptname\" " + textBound)) << log.dump();
}

// A task's end takes its own instance out of the engine, and the engine's
// end takes none: ending many tasks is work in their number, not in its
// square (a stop with 50,000 tasks once took minutes).
TEST_F(ScriptEngineTest, EndingManyTasksIsWorkInTheirNumber) {
    writeScript("Idle", scriptModule("", "export function ___program() {}\n"));
    // Far more instances than a project and its operators may start: they
    // take more than the default heap limit of the engine.
    build({}, EngineLimits{std::size_t{64} << 20});
    constexpr TaskId COUNT = 50000;
    onLoop([&] {
        for (TaskId id = 1; id <= COUNT; ++id) {
            ASSERT_TRUE(context->setScript("Idle", "idle", id));
            context->createScriptTask(id);
        }
    });
    // As a stop ends them: cyclic tasks one by one at their due runs, the
    // rest with the engine.
    auto ended = std::make_shared<std::promise<void>>();
    loop->callInContext([this, ended] {
        for (TaskId id = 1; id <= COUNT / 2; ++id) context->resetOne(id);
        pool.reset();
        context.reset();
        ended->set_value();
    });
    // Generous for a loaded machine, and far below what the old way took.
    EXPECT_EQ(ended->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A stop that cannot wait any longer ends a script that never returns, from
// another thread, and no run starts afterwards.
TEST_F(ScriptEngineTest, AStopRequestEndsTheRunningScriptAndRefusesLaterRuns) {
    writeScript("Endless",
                scriptModule("'2_1_0'", "export function ___program() { tags['2_1_0'] = 1; for (;;) {} }\n"));
    build({{"scriptInfiniteCheck", TagValue(false)}});
    auto endless = makeTask(entryOf("loop", "Endless"), 1);
    auto later = makeTask(entryOf("later", "Tick"), 2);
    std::promise<Outcome> ended;
    loop->callInContext([&] {
        endless->startScript();
        ended.set_value({endless->stats.outcomeId, endless->stats.outcomeText});
    });
    ASSERT_TRUE(eventually([&] { return tags.reads > 0; }));
    context->requestStop();
    auto outcome = ended.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto const stopped = outcome.get();
    EXPECT_EQ(stopped.id, OUTCOME_FAILED);
    EXPECT_EQ(stopped.text, "Error: script terminated");
    EXPECT_THAT(runTask(*later).text, ::testing::HasSubstr("not run: the engine stops"));
    EXPECT_EQ(tags.allWrites().size(), 0u);
}

// Names from operators' requests: one without a module file is refused
// before the engine sees it, logged once, and never cached, so a client
// naming scripts that do not exist cannot fill the engine. The names logged
// are bounded, and so are the scripts loaded.
TEST_F(ScriptEngineTest, ScriptNamesWithoutAModuleAreRefusedLoggedOnceAndNotKept) {
    build();
    OstrelIot::Testing::LogCapture log;
    std::size_t tasksLeft = 1;
    onLoop([&] {
        pool->startTask({}, entryOf("picture", "bad name\n", CONDITION_SINGLE_CALL), 4);
        for (int i = 0; i < 300; ++i) {
            for (auto const condition : {CONDITION_SINGLE_CALL, CONDITION_CYCLIC}) {
                pool->startTask({}, entryOf("picture", "Made" + std::to_string(i), condition), 4);
            }
        }
        tasksLeft =
            pool->tasksOfCondition(CONDITION_CYCLIC).size() + pool->tasksOfCondition(CONDITION_SINGLE_CALL).size();
        EXPECT_FALSE(context->hasStubClass("Made0"));
        EXPECT_FALSE(context->hasStubClass("Made299"));
    });
    EXPECT_EQ(tasksLeft, 0u);
    EXPECT_TRUE(log.contains("scripter: script \"Made0\" refused: it has no module file Made0.js")) << log.dump();
    // The name from the request is quoted and its line break escaped.
    EXPECT_TRUE(log.contains("scripter: script \"bad name\\n\" refused: it is not a valid script name")) << log.dump();
    EXPECT_EQ(log.count("refused: it has no module file"), ScriptContext::MAX_REFUSED_NAMES_LOGGED - 1);
    EXPECT_EQ(log.count("script names were refused; further ones are not logged"), 1u);
    // A script that exists still runs.
    onLoop([&] { pool->startTask({}, entryOf("once", "Once", CONDITION_SINGLE_CALL), 4); });
    EXPECT_EQ(tags.writesOf("2_5_0"), 1u);
}

TEST_F(ScriptEngineTest, AtMostMaxScriptsModulesAreLoaded) {
    for (std::size_t i = 0; i <= ScriptContext::MAX_SCRIPTS; ++i) {
        writeScript("S" + std::to_string(i),
                    scriptModule("'2_9_0'", "export function ___program() { tags['2_9_0'] = 1; }\n"));
    }
    build();
    OstrelIot::Testing::LogCapture log;
    onLoop([&] {
        for (std::size_t i = 0; i <= ScriptContext::MAX_SCRIPTS; ++i) {
            pool->startTask({}, entryOf("call", "S" + std::to_string(i), CONDITION_SINGLE_CALL), 4);
        }
        EXPECT_TRUE(context->hasStubClass("S0"));
        EXPECT_FALSE(context->hasStubClass("S" + std::to_string(ScriptContext::MAX_SCRIPTS)));
    });
    EXPECT_TRUE(log.contains(fmt::format("refused: {} scripts are loaded already", ScriptContext::MAX_SCRIPTS)))
        << log.dump();
    // Each loaded script ran once and wrote what the tag held already after
    // the first: one write.
    EXPECT_EQ(tags.writesOf("2_9_0"), 1u);
}

// A stop that finds a run in progress ends it and refuses the runs queued
// before the shutdown scripts; the shutdown scripts then run.
TEST_F(ScriptEngineTest, AHeldStopEndsTheRunInProgressAndTheShutdownScriptsStillRun) {
    writeScript("Endless",
                scriptModule("'2_1_0'", "export function ___program() { tags['2_1_0'] = 1; for (;;) {} }\n"));
    writeScript("Stop", scriptModule("'2_7_0'", "export function ___program() { tags['2_7_0'] = 1; }\n"));
    build({{"scriptInfiniteCheck", TagValue(false)}});
    TaskDefinition definition;
    definition.tasks = {entryOf("stop", "Stop", CONDITION_SHUTDOWN)};
    onLoop([&] { pool->newTaskDefinition({}, definition); });
    std::promise<void> endlessEnded;
    loop->callInContext([&] {
        pool->startTask({}, entryOf("loop", "Endless", CONDITION_SINGLE_CALL), 4);
        endlessEnded.set_value();
    });
    // Queued behind the endless run, as requests queue behind it.
    loop->callInContext([&] { pool->startTask({}, entryOf("once", "Once", CONDITION_SINGLE_CALL), 4); });
    ASSERT_TRUE(eventually([&] { return tags.reads > 0; }));
    EXPECT_TRUE(pool->holdRuns());
    auto ended = endlessEnded.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    onLoop([&] { pool->doShutdown(); });
    EXPECT_EQ(tags.writesOf("2_1_0"), 0u);
    EXPECT_EQ(tags.writesOf("2_5_0"), 0u);
    EXPECT_EQ(tags.writesOf("2_7_0"), 1u);
    // Once the shutdown scripts have begun there is nothing to hold.
    EXPECT_FALSE(pool->holdRuns());
}

// The stop may come while the task list is still loading (the loop busy
// with it): held runs do not keep its scripts from loading, so the shutdown
// scripts still run; the startup scripts do not.
TEST_F(ScriptEngineTest, AStopHeldWhileTheTaskListLoadsStillRunsTheShutdownScripts) {
    writeScript("Start", scriptModule("'2_6_0'", "export function ___program() { tags['2_6_0'] = 1; }\n"));
    writeScript("Stop", scriptModule("'2_7_0'", "export function ___program() { tags['2_7_0'] = 1; }\n"));
    build();
    onLoop([&] { pool->runStartupOnDefinitions(); });
    TaskDefinition definition;
    definition.tasks = {entryOf("tick", "Tick", CONDITION_CYCLIC, 10), entryOf("start", "Start", CONDITION_STARTUP),
                        entryOf("stop", "Stop", CONDITION_SHUTDOWN)};
    std::promise<void> release;
    loop->callInContext([future = release.get_future().share()] { future.wait(); });
    loop->callInContext([&] { pool->newTaskDefinition({}, definition); });
    EXPECT_TRUE(pool->holdRuns());
    release.set_value();
    onLoop([&] { pool->doShutdown(); });
    EXPECT_EQ(tags.writesOf("2_6_0"), 0u);
    EXPECT_EQ(tags.writesOf("2_1_0"), 0u);
    EXPECT_EQ(tags.writesOf("2_7_0"), 1u);
}

TEST(ScriptStubTest, ScriptNamesAndTheStubText) {
    struct Case {
        std::string name;
        bool valid;
    };
    Case const cases[] = {{"Counter", true}, {"_a$1", true},           {"$", true}, {"", false}, {"1abc", false},
                          {"a-b", false},    {"x';alert(1)//", false}, {"ä", false}};
    for (auto const& c : cases) EXPECT_EQ(ScriptStub::isScriptIdentifier(c.name), c.valid) << c.name;

    // A "$" in a name is copied as it stands.
    auto const text = ScriptStub::stubClassCreate("a$1", "a$1.js");
    EXPECT_THAT(text, ::testing::StartsWith("import * as ___a$1 from 'a$1.js';\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("class ___a$1_Stub {"));
    EXPECT_THAT(text, ::testing::HasSubstr("___scriptClass.set('a$1',"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("#SCRIPT#")));
}

}  // namespace
