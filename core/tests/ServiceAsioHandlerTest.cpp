#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/WaitForStart.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using namespace std::chrono_literals;
using OstrelIot::Testing::eventually;
using Clock = std::chrono::steady_clock;

namespace {

std::string threadName(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

int threadsNamed(std::string const& name) {
    int count = 0;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        count += comm == name;
    }
    return count;
}

pid_t workerTid(ServiceAsioHandler& handler) {
    return handler.callInContextReturn<pid_t>([] { return ::gettid(); });
}

long long msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

enum class Answer : int { Ok = 3 };

}  // namespace

TEST(ServiceAsioHandler, NamesItsThreadWithTheFirst15CharactersBeforeTheConstructorReturns) {
    {
        // Read without waiting: the name is set before the loop takes work,
        // and the constructor returns only once the loop has taken its first.
        ServiceAsioHandler handler(ServiceName{"tag-definition-store"});
        EXPECT_EQ(threadsNamed("tag-definition-"), 1);
        EXPECT_EQ(threadName(workerTid(handler)), "tag-definition-");
    }
    // The kernel takes a joined thread out of /proc a moment after the join.
    EXPECT_TRUE(eventually([] { return threadsNamed("tag-definition-") == 0; }))
        << "the worker is joined on destruction";

    ServiceAsioHandler system(ServiceName{"system"});
    EXPECT_EQ(threadName(workerTid(system)), "system");

    auto const ownName = threadName(::gettid());
    ServiceAsioHandler unnamed(ServiceName{""});
    auto const tid = workerTid(unnamed);
    EXPECT_NE(tid, ::gettid());
    EXPECT_EQ(threadName(tid), ownName) << "an empty name leaves the inherited name";
}

TEST(ServiceAsioHandler, RunsQueuedWorkInOrderOnItsOwnThread) {
    ServiceAsioHandler handler(ServiceName{"order"});
    std::vector<int> seen;  // touched on the loop only
    for (int i = 0; i < 1000; ++i) handler.callInContext([&seen, i] { seen.push_back(i); });
    auto const result = handler.callInContextReturn<std::vector<int>>([&] { return seen; });
    ASSERT_EQ(result.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(result[i], i);

    auto const callerTid = ::gettid();
    EXPECT_NE(workerTid(handler), callerTid);
}

TEST(ServiceAsioHandler, QueuesWorkFromItsOwnThreadButAnswersItsOwnQueriesInline) {
    ServiceAsioHandler handler(ServiceName{"inline"});
    std::vector<std::string> steps;  // touched on the loop only
    auto const answer = handler.callInContextReturn<std::string>([&] {
        handler.callInContext([&] { steps.push_back("queued"); });
        steps.push_back("current");
        // Waiting for a query queued behind the current function would never end.
        return handler.callInContextReturn<std::string>([&] {
            steps.push_back("inline");
            return std::string("answer");
        });
    });
    EXPECT_EQ(answer, "answer");
    auto const seen = handler.callInContextReturn<std::vector<std::string>>([&] { return steps; });
    EXPECT_EQ(seen, (std::vector<std::string>{"current", "inline", "queued"}));
}

TEST(ServiceAsioHandler, AnswersNothingOnceStopped) {
    auto handler = std::make_unique<ServiceAsioHandler>(ServiceName{"stopped"});
    std::atomic<int> cyclicRuns{0};
    handler->callInContextCyclic(20, [&] { return ++cyclicRuns < 1000; });
    ASSERT_TRUE(eventually([&] { return cyclicRuns >= 2; }));
    handler->stop();
    auto const runsAtStop = cyclicRuns.load();
    EXPECT_TRUE(handler->stopped());

    std::atomic<int> calls{0};
    EXPECT_FALSE(handler->callInContextReturn<bool>([&] { return ++calls, true; }));
    EXPECT_TRUE(handler->callInContextReturn<std::vector<int>>([&] { return ++calls, std::vector<int>{1}; }).empty());
    EXPECT_EQ(handler->callInContextReturn<Answer>([&] { return ++calls, Answer::Ok; }), Answer{});
    handler->callInContext([&] { ++calls; });
    handler->callInContextTimer(0, [&] { ++calls; });
    handler->callInContextCyclic(10, [&] { return ++calls, true; });
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(cyclicRuns, runsAtStop) << "a waiting cyclic function is not called again";

    handler->stop();  // a second stop and the destruction find nothing left to do
    handler.reset();
}

TEST(ServiceAsioHandler, RunsTimersOnTheLoopAfterTheirDelay) {
    ServiceAsioHandler handler(ServiceName{"timer"});
    std::promise<pid_t> ranOn;
    handler.callInContextTimer(0, [&] { ranOn.set_value(::gettid()); });
    EXPECT_NE(ranOn.get_future().get(), ::gettid());

    std::atomic<bool> never{false};
    handler.callInContextTimer(~0ULL, [&] { never = true; });  // must not wrap round to "now"
    std::promise<Clock::time_point> fired;
    auto const start = Clock::now();
    handler.callInContextTimer(50, [&] { fired.set_value(Clock::now()); });
    EXPECT_GE(msBetween(start, fired.get_future().get()), 50);
    EXPECT_FALSE(never);
}

TEST(ServiceAsioHandler, CyclicRunStartsOnePeriodAfterThePreviousStart) {
    ServiceAsioHandler handler(ServiceName{"cyclic"});
    std::vector<Clock::time_point> starts, ends;  // written by the runs, which never overlap
    std::vector<pid_t> threads;
    std::atomic<int> runs{0};
    handler.callInContextCyclic(1000, [&] {
        starts.push_back(Clock::now());
        threads.push_back(::gettid());
        std::this_thread::sleep_for(900ms);
        ends.push_back(Clock::now());
        return ++runs < 2;
    });
    EXPECT_EQ(runs, 1) << "the first run happens on the caller's thread before the call returns";
    ASSERT_TRUE(eventually([&] { return runs == 2; }));
    handler.callInContextReturn<bool>([] { return true; });  // the second run has returned

    EXPECT_EQ(threads[0], ::gettid());
    EXPECT_NE(threads[1], ::gettid());
    // 1000 ms from start to start, which is 100 ms after the end of a run of
    // 900 ms; the whole-millisecond rounding may start it up to 1 ms early.
    // A run put a period after the end comes 1000 ms or more after it, so
    // only a loop thread that a loaded machine lets run 900 ms late is told
    // apart from it by the clock, not by the schedule; a sleep that
    // overshoots moves the end and the fault's start alike.
    EXPECT_GE(msBetween(starts[0], starts[1]), 999);
    EXPECT_LT(msBetween(ends[0], starts[1]), 999) << "a period after the end";
}

// A run due while the one before it still runs follows it at once, not a
// period after its end. The period is long, so that a loop thread that a
// loaded machine lets run late is told apart from a run put a period later:
// anything under a period after the end is late, not scheduled so.
TEST(ServiceAsioHandler, CyclicRunThatOverrunsItsPeriodIsFollowedAtOnce) {
    constexpr int period = 1000;
    ServiceAsioHandler handler(ServiceName{"overrun"});
    std::vector<Clock::time_point> starts, ends;
    std::atomic<int> runs{0};
    handler.callInContextCyclic(period, [&] {
        starts.push_back(Clock::now());
        if (runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(period + 200));
        ends.push_back(Clock::now());
        return ++runs < 2;
    });
    ASSERT_TRUE(eventually([&] { return runs == 2; }));
    handler.callInContextReturn<bool>([] { return true; });
    EXPECT_LT(msBetween(ends[0], starts[1]), period - 1) << "not another period later";

    std::atomic<int> once{0};
    handler.callInContextCyclic(10, [&] { return ++once, false; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(once, 1) << "a run answering false ends the cycle";
}

TEST(ServiceAsioHandler, LogsAFailingFunctionWithItsNameAndGoesOn) {
    Testing::LogCapture log;
    ServiceAsioHandler handler(ServiceName{"data-logger"});
    handler.callInContext([] { throw std::runtime_error("queued failed"); });
    handler.callInContextTimer(0, [] { throw std::logic_error("timer failed"); });
    handler.callInContext([] { throw 42; });
    std::atomic<int> cyclicRuns{0};
    handler.callInContextCyclic(5, [&]() -> bool {
        if (++cyclicRuns <= 2) throw std::runtime_error("cyclic failed");
        return false;
    });
    ASSERT_TRUE(eventually([&] { return cyclicRuns == 3; })) << "a failing run does not end the cycle";
    EXPECT_TRUE(handler.callInContextReturn<bool>([] { return true; }));
    ASSERT_TRUE(log.waitFor("timer failed")) << log.dump();
    EXPECT_TRUE(log.containsExactly("data-logger: queued failed")) << log.dump();
    EXPECT_TRUE(log.containsExactly("data-logger: timer failed")) << log.dump();
    EXPECT_TRUE(log.containsExactly("data-logger: unknown exception")) << log.dump();
    EXPECT_EQ(log.count("data-logger: cyclic failed"), 2u) << log.dump();
}

TEST(ServiceAsioHandler, HandsTheExceptionOfAQueryBackToItsCaller) {
    Testing::LogCapture log;
    ServiceAsioHandler handler(ServiceName{"query"});
    try {
        handler.callInContextReturn<int>([]() -> int { throw std::invalid_argument("Not a valid uniqueTagId: x"); });
        FAIL() << "no exception";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "Not a valid uniqueTagId: x");
    }
    EXPECT_EQ(handler.callInContextReturn<int>([] { return 5; }), 5);
    EXPECT_FALSE(log.contains("query:")) << "the caller handles it, the loop does not log it";
}

TEST(ServiceAsioHandler, ReleasesQueriesStillWaitingWhenItStops) {
    ServiceAsioHandler handler(ServiceName{"release"});
    std::promise<void> unblock;
    std::promise<void> busy;
    handler.callInContext([&] {
        busy.set_value();
        unblock.get_future().wait();
    });
    busy.get_future().wait();

    std::atomic<bool> ran{false};
    auto waiting =
        std::async(std::launch::async, [&] { return handler.callInContextReturn<int>([&] { return ran = true, 7; }); });
    // Give the query time to queue behind the busy function; if it comes
    // late it meets the stopped loop, which answers the same.
    std::this_thread::sleep_for(100ms);
    auto stopping = std::async(std::launch::async, [&] { handler.stop(); });
    ASSERT_TRUE(eventually([&] { return handler.stopped(); }));
    unblock.set_value();
    stopping.get();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "caller left waiting";
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_FALSE(ran);
}

// Work whose asker waits for an answer is never dropped by a stop: the
// loop runs it, or, when the loop stops before it (stopped by another
// thread or by one of its own functions) or has stopped already, its
// `unrun` runs once instead, on the stopping thread or the caller's.
TEST(ServiceAsioHandler, AStopAnswersWorkItLeavesUnrun) {
    enum class Stop { Never, FromAnotherThread, FromTheLoop, Before };
    struct Case {
        char const* name;
        Stop stop;
        bool ran;
    };
    std::vector<Case> const cases{{"running loop", Stop::Never, true},
                                  {"stopped by another thread with the work queued", Stop::FromAnotherThread, false},
                                  {"stopped by its own function with the work queued", Stop::FromTheLoop, false},
                                  {"stopped before it was asked", Stop::Before, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceAsioHandler handler(ServiceName{"unrun"});
        std::promise<void> unblock;
        std::promise<void> busy;
        auto const busyTid = workerTid(handler);
        if (c.stop == Stop::Before) handler.stop();
        handler.callInContext([&] {
            busy.set_value();
            unblock.get_future().wait();
            if (c.stop == Stop::FromTheLoop) handler.stop();
        });
        if (c.stop != Stop::Before) busy.get_future().wait();
        std::atomic<int> ran{0};
        std::atomic<int> unrun{0};
        std::atomic<pid_t> unrunOn{0};
        handler.callInContextOrElse([&] { ++ran; },
                                    [&] {
                                        ++unrun;
                                        unrunOn = ::gettid();
                                    });
        std::future<pid_t> stopping;
        if (c.stop == Stop::FromAnotherThread) {
            stopping = std::async(std::launch::async, [&] {
                handler.stop();
                return ::gettid();
            });
            ASSERT_TRUE(eventually([&] { return handler.stopped(); }));
        }
        if (c.stop != Stop::Before) unblock.set_value();
        if (c.stop == Stop::Never) {
            ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
            handler.stop();
        }
        pid_t const stopper = stopping.valid() ? stopping.get() : 0;
        handler.stop();
        EXPECT_EQ(ran.load(), c.ran ? 1 : 0);
        EXPECT_EQ(unrun.load(), c.ran ? 0 : 1);
        pid_t const expectedOn = c.stop == Stop::FromAnotherThread ? stopper
                                 : c.stop == Stop::FromTheLoop     ? busyTid
                                 : c.stop == Stop::Before          ? ::gettid()
                                                                   : 0;
        EXPECT_EQ(unrunOn.load(), expectedOn) << "the thread it ran on";
    }
}

TEST(ServiceAsioHandler, StopFromItsOwnLoopEndsTheLoopWithoutWaitingForItself) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{"self-stop"});
    std::atomic<bool> later{false};
    handler->callInContextReturn<bool>([&] {
        handler->stop();
        handler->callInContext([&] { later = true; });
        return true;
    });
    handler->callInContext([&] { later = true; });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(later);

    // The last share going inside one of the loop's own functions.
    auto other = std::make_shared<ServiceAsioHandler>(ServiceName{"last-share"});
    std::promise<void> released, done;
    other->callInContext([&, keep = other]() mutable {
        released.get_future().wait();
        keep.reset();
        done.set_value();
    });
    other.reset();
    released.set_value();
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(eventually([] { return threadsNamed("last-share") == 0; }));
}

namespace {

// A loop held by one function until released: a service busy with a long
// piece of work.
struct HeldLoop {
    // The loop's function holds what it uses: the test may end, and this
    // go, before that function has taken its next step.
    explicit HeldLoop(std::string const& name) : loop(ServiceName{name}) {
        auto const busy = std::make_shared<std::promise<void>>();
        auto running = busy->get_future();
        loop.callInContext([busy, held = release.get_future().share()] {
            busy->set_value();
            held.wait();
        });
        running.wait();
    }
    ~HeldLoop() { free(); }
    void free() {
        if (!released) release.set_value();
        released = true;
    }
    ServiceAsioHandler loop;
    std::promise<void> release;
    bool released = false;
};

// What a function of the asking loop saw of its query.
struct Outcome {
    bool answered = false;
    int value = 0;
    std::string failure;
};

// Runs ask() on the asker's loop; the outcome once it returned or failed.
std::future<Outcome> askOn(ServiceAsioHandler& asker, std::function<int()> ask, std::promise<void>& asking) {
    auto outcome = std::make_shared<std::promise<Outcome>>();
    auto result = outcome->get_future();
    asker.callInContext([outcome, ask = std::move(ask), &asking] {
        asking.set_value();
        Outcome seen;
        try {
            seen.value = ask();
            seen.answered = true;
        } catch (QueryEnded const& ended) {
            seen.failure = ended.what();
        }
        outcome->set_value(seen);
    });
    return result;
}

// Runs on the asker's loop, inside `around` (what the function there does
// around its query), a query of the held loop; returns once the query is
// being asked, with its outcome to come.
std::future<Outcome> askHeld(ServiceAsioHandler& asker, HeldLoop& held, std::promise<void>& asking,
                             std::function<int(std::function<int()> const&)> around) {
    auto asked = std::make_shared<std::promise<void>>();
    auto outcome = askOn(
        asker,
        [&held, around = std::move(around), asked] {
            return around([&held, &asked] {
                asked->set_value();
                return held.loop.callInContextReturn<int>([] { return 1; });
            });
        },
        asking);
    asked->get_future().wait();
    return outcome;
}

struct NeverStarted final : IService {
    void start(ConfigurationMap const&) override {}
    void stop() override {}
    bool started() const override { return false; }
    std::string serviceName() const override { return "tag-definition-store"; }
    std::string serviceDisplayName() const override { return serviceName(); }
    std::string moduleName() const override { return "Telemetry"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override { return {}; }
    void setBroker(std::shared_ptr<IBroker> const&) override {}
};

}  // namespace

// A service stopped while its loop waits for another, busy one: whether the
// stop itself ends the wait, a stop in progress ends the loop's waits first
// or the program's stop ends every loop's, the stop is not held, the asker fails at once naming what it
// waited for, and the query never runs on the busy loop, which goes on.
TEST(ServiceAsioHandler, AStopEndsItsLoopsWaitForAnotherLoop) {
    struct Case {
        char const* what;
        std::function<void(ServiceAsioHandler&)> end;
    };
    Case const cases[] = {
        {"the asker's stop", [](ServiceAsioHandler& asker) { asker.stop(); }},
        {"the end of the asker's queries", [](ServiceAsioHandler& asker) { asker.endQueries(); }},
        {"the program's stop", [](ServiceAsioHandler&) { ServiceAsioHandler::endEveryLoopsQueries(); }},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.what);
        Testing::LogCapture log;
        HeldLoop asked("tag-cache");
        ServiceAsioHandler asker(ServiceName{"scripter"});
        std::atomic<bool> ran{false};
        std::promise<void> asking;
        auto outcome = askOn(
            asker, [&] { return asked.loop.callInContextReturn<int>([&] { return ran = true, 1; }); }, asking);
        asking.get_future().wait();
        // Whether the query is queued yet or comes after the end, it must
        // end the same way.
        auto ending = std::async(std::launch::async, [&] { each.end(asker); });
        auto const ended = ending.wait_for(10s) == std::future_status::ready;
        auto const answered = outcome.wait_for(10s) == std::future_status::ready;
        asked.free();
        ASSERT_TRUE(ended) << "the stop waited for the busy loop";
        ASSERT_TRUE(answered) << "the asker still waits";
        auto const seen = outcome.get();
        EXPECT_FALSE(seen.answered);
        EXPECT_EQ(seen.failure, "the stop ended its wait for tag-cache");
        EXPECT_EQ(asked.loop.callInContextReturn<int>([] { return 2; }), 2) << "the asked loop goes on";
        EXPECT_FALSE(ran) << "an ended query is never run";
        EXPECT_FALSE(log.contains("error")) << log.dump();
    }
}

// Ended waits stay ended for the loop's later work until its stop lets it
// ask again (the last steps of a stop); a query that the asked loop runs
// already is answered by it, so a change under way is never cut in half.
TEST(ServiceAsioHandler, EndedQueriesAreRefusedUntilResumedAndARunningOneIsAnswered) {
    ServiceAsioHandler asked(ServiceName{"tag-cache"});
    ServiceAsioHandler asker(ServiceName{"scripter"});
    asker.endQueries();
    std::promise<void> first, second;
    std::atomic<int> runs{0};
    auto refused = askOn(
                       asker, [&] { return asked.callInContextReturn<int>([&] { return ++runs; }); }, first)
                       .get();
    EXPECT_FALSE(refused.answered);
    EXPECT_EQ(runs, 0);

    asker.beginLastSteps();
    std::promise<void> running, finish;
    auto outcome = askOn(
        asker,
        [&] {
            return asked.callInContextReturn<int>([&] {
                running.set_value();
                finish.get_future().wait();
                return ++runs;
            });
        },
        second);
    running.get_future().wait();
    auto ending = std::async(std::launch::async, [&] { asker.endQueries(); });
    ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
    finish.set_value();
    auto const seen = outcome.get();
    EXPECT_TRUE(seen.answered);
    EXPECT_EQ(seen.value, 1);
}

// A loop waiting for a service that has not started yet (up to ten
// seconds) stops waiting when its own service stops.
TEST(ServiceAsioHandler, AStopEndsItsLoopsWaitForAnotherServicesStart) {
    NeverStarted store;
    ServiceAsioHandler asker(ServiceName{"driver-modbus"});
    std::promise<void> asking;
    auto outcome = askOn(
        asker,
        [&] {
            waitForStart(store);
            return 1;
        },
        asking);
    asking.get_future().wait();
    asker.stop();
    auto const seen = outcome.get();
    // The stop's own failure, not the wait's end after its ten seconds
    // ("Service not started"): the stop ended it, however slow the machine.
    EXPECT_EQ(seen.failure, "the stop ended its wait for the start of tag-definition-store");
}

// A stop gives up waiting for its busy loop just as the loop reaches the
// stop's last steps, or the program's stop comes while they run: the last
// steps keep their reads (the shutdown scripts' tags). Only the stop's own
// end, once their wait has passed, ends them; before they began, the end
// asked for while the loop was busy does.
TEST(ServiceAsioHandler, TheLastStepsOfAStopKeepTheirQueriesUntilTheStopsOwnEnd) {
    struct Case {
        char const* what;
        bool lastSteps;
        std::function<void(ServiceAsioHandler&)> end;
        bool answered;
    };
    Case const cases[] = {
        {"the end asked for while the loop was busy", true,
         [](ServiceAsioHandler& asker) { EXPECT_FALSE(asker.endQueriesBeforeLastSteps()); }, true},
        {"the program's stop", true, [](ServiceAsioHandler&) { ServiceAsioHandler::endEveryLoopsQueries(); }, true},
        {"the stop's own end", true, [](ServiceAsioHandler& asker) { asker.endQueries(); }, false},
        {"the end while busy, before the last steps", false,
         [](ServiceAsioHandler& asker) { EXPECT_TRUE(asker.endQueriesBeforeLastSteps()); }, false},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.what);
        HeldLoop asked("tag-cache");
        ServiceAsioHandler asker(ServiceName{"scripter"});
        std::promise<void> asking;
        auto outcome = askHeld(asker, asked, asking, [&](auto const& ask) {
            if (each.lastSteps) asker.beginLastSteps();
            return ask();
        });
        // Whether the query waits already or is asked after the end, it
        // must fare the same.
        each.end(asker);
        asked.free();
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the asker still waits";
        auto const seen = outcome.get();
        EXPECT_EQ(seen.answered, each.answered) << seen.failure;
        if (!each.answered) {
            EXPECT_EQ(seen.failure, "the stop ended its wait for tag-cache");
        }
    }
}

// The host's own steps on a loop (a project switch that stops and starts
// services on the "system" loop) are not cut in half by the end of that
// loop's queries, whether the program's stop or the loop's own stop ends
// them; the loop's other work still has its waits ended.
TEST(ServiceAsioHandler, AStepOfTheServicesLifeCycleOnALoopKeepsItsQueries) {
    struct Case {
        char const* what;
        std::function<void(ServiceAsioHandler&)> end;
        // The loop's stop joins its thread: it returns after the step.
        bool waitsForTheStep;
    };
    Case const cases[] = {
        {"the end of the loop's queries", [](ServiceAsioHandler& system) { system.endQueries(); }, false},
        {"the program's stop", [](ServiceAsioHandler&) { ServiceAsioHandler::endEveryLoopsQueries(); }, false},
        {"the loop's stop", [](ServiceAsioHandler& system) { system.stop(); }, true},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.what);
        HeldLoop stopping("scripter");
        ServiceAsioHandler system(ServiceName{"system"});
        std::promise<void> asking;
        auto step = askHeld(system, stopping, asking, [](auto const& ask) {
            ServiceAsioHandler::LifecycleStep lifecycle;
            return ask();
        });
        auto ending = std::async(std::launch::async, [&] { each.end(system); });
        // The held loop goes on once the end has had its chance at the step.
        if (each.waitsForTheStep) {
            ASSERT_TRUE(eventually([&] { return system.stopped(); }));
        } else {
            ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
        }
        stopping.free();
        ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(step.wait_for(10s), std::future_status::ready);
        auto const seen = step.get();
        EXPECT_TRUE(seen.answered) << seen.failure;
        EXPECT_EQ(seen.value, 1);
        if (system.stopped()) continue;
        std::promise<void> later;
        auto const other = askOn(
                               system, [&] { return stopping.loop.callInContextReturn<int>([] { return 2; }); }, later)
                               .get();
        EXPECT_FALSE(other.answered) << "the loop's own work is still refused after the step";
    }
}
