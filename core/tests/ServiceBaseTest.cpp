#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"
#include "ostrel/testing/Eventually.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using OstrelIot::Testing::eventually;

namespace {

// A service built the way every service of the system is: a core object that
// lives on the service's loop, and a service class that only moves calls there.
class CounterCore {
public:
    explicit CounterCore(ConfigurationMap configuration) : configuration(std::move(configuration)) {}
    ConfigurationMap currentConfig() const { return configuration; }
    int add(int n) { return count += n; }
    pid_t thread() const { return ::gettid(); }

private:
    ConfigurationMap configuration;
    int count = 0;
};

class CounterService final : public ServiceBase {
public:
    static std::shared_ptr<CounterService> create() { return std::make_shared<CounterService>(); }

    void start(ConfigurationMap const& configuration) override {
        auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
        runtime.start(handler, std::make_unique<CounterCore>(configuration));
    }
    void stop() override { runtime.stop(); }
    bool started() const override { return runtime.started(); }
    std::string serviceName() const override { return "tag-definition-store"; }
    std::string moduleName() const override { return "Telemetry"; }
    ConfigurationMap defaultConfig() const override { return {{"cycle", 100}}; }
    ConfigurationMap currentConfig() const override {
        return runtime.query<ConfigurationMap>([](CounterCore& core) { return core.currentConfig(); });
    }

    int add(int n) const {
        return runtime.query<int>([n](CounterCore& core) { return core.add(n); });
    }
    void addLater(int n) const {
        runtime.post([n](CounterCore& core) { core.add(n); });
    }
    pid_t coreThread() const {
        return runtime.query<pid_t>([](CounterCore& core) { return core.thread(); });
    }
    std::shared_ptr<IBroker> const& heldBroker() const { return broker; }

private:
    ServiceRuntime<CounterCore> runtime;
};

class DisplayNamedService final : public ServiceBase {
public:
    void start(ConfigurationMap const&) override {}
    void stop() override {}
    bool started() const override { return false; }
    std::string serviceName() const override { return "tag-cache"; }
    std::string serviceDisplayName() const override { return "telemetry-cache"; }
    std::string moduleName() const override { return "Telemetry"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override { return {}; }
};

// A payload that counts how often it is copied, as a large text written to
// a tag would be.
struct CopyCounter {
    std::atomic<int>* copies;
    explicit CopyCounter(std::atomic<int>* copies) : copies(copies) {}
    CopyCounter(CopyCounter const& other) : copies(other.copies) { ++*copies; }
    CopyCounter(CopyCounter&&) noexcept = default;
    CopyCounter& operator=(CopyCounter const& other) {
        copies = other.copies;
        ++*copies;
        return *this;
    }
    CopyCounter& operator=(CopyCounter&&) noexcept = default;
};

std::string threadName(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

TEST(ServiceBase, NamesAnswerWithoutStartingAndTheDisplayNameDefaultsToTheServiceName) {
    auto service = CounterService::create();
    IService& seen = *service;
    EXPECT_FALSE(seen.started());
    EXPECT_TRUE(seen.currentConfig().empty());
    EXPECT_EQ(seen.serviceName(), "tag-definition-store");
    EXPECT_EQ(seen.serviceDisplayName(), "tag-definition-store");
    EXPECT_EQ(DisplayNamedService().serviceDisplayName(), "telemetry-cache");

    // The broker is only declared here; the service never looks into it.
    auto owner = std::make_shared<int>(0);
    std::shared_ptr<IBroker> broker(owner, reinterpret_cast<IBroker*>(owner.get()));
    seen.setBroker(broker);
    seen.setBroker(broker);
    EXPECT_EQ(service->heldBroker(), broker);
    EXPECT_EQ(owner.use_count(), 3);
}

TEST(ServiceBase, StartsOnANewNamedThreadEachTimeAndAnswersEmptyWhenStopped) {
    auto service = CounterService::create();
    service->start({{"cycle", 250}});
    ASSERT_TRUE(service->started());
    EXPECT_EQ(service->currentConfig(), (ConfigurationMap{{"cycle", 250}}));
    auto const firstThread = service->coreThread();
    EXPECT_NE(firstThread, ::gettid());
    EXPECT_EQ(threadName(firstThread), "tag-definition-");
    service->addLater(2);
    EXPECT_EQ(service->add(1), 3) << "queued and blocking calls run in order";

    service->stop();
    EXPECT_FALSE(service->started());
    EXPECT_TRUE(service->currentConfig().empty());
    EXPECT_EQ(service->add(1), 0);
    EXPECT_TRUE(threadName(firstThread).empty()) << "the thread has ended";

    service->start({});
    ASSERT_TRUE(service->started());
    auto const secondThread = service->coreThread();
    EXPECT_NE(secondThread, firstThread);
    EXPECT_EQ(threadName(secondThread), "tag-definition-");
    EXPECT_EQ(service->add(1), 1) << "a new start builds a new core";
    service->stop();
}

// Broker calls keep arriving from other threads while the host restarts the
// service; every call answers (a value or the empty answer of a stopped
// service) and nothing touches a core that is gone. Run under
// ThreadSanitizer too.
TEST(ServiceBase, RestartUnderLoadIsSafe) {
    auto service = CounterService::create();
    service->start({{"cycle", 1}});
    std::atomic<bool> done{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&, i] {
            while (!done) {
                if (i % 2 == 0) {
                    auto const config = service->currentConfig();
                    EXPECT_TRUE(config.empty() || config.size() == 1u);
                } else {
                    service->addLater(1);
                    EXPECT_GE(service->add(1), 0);
                }
                ++answered;
            }
        });
    }
    // Each restart waits for calls answered since the one before, so that
    // the calls meet the restarts however slowly the callers get going.
    for (int restart = 0; restart < 30; ++restart) {
        auto const before = answered.load();
        if (!eventually([&] { return answered >= before + 4; })) {
            ADD_FAILURE() << "no call answered before restart " << restart;
            break;
        }
        service->stop();
        service->start({{"cycle", restart}});
    }
    done = true;
    for (auto& caller : callers) caller.join();
    service->stop();
}

// Work handed to a loop is moved there, never copied: a write of a large
// value must not cost a copy per step on its way to the service's core.
TEST(ServiceRuntime, MovesQueuedWorkToTheLoopWithoutCopyingIt) {
    std::atomic<int> copies{0};
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{"moves"});
    ServiceRuntime<CounterCore> runtime;
    runtime.start(handler, std::make_unique<CounterCore>(ConfigurationMap{}));

    std::atomic<int> runs{0};
    CopyCounter first(&copies);
    runtime.post([payload = std::move(first), &runs](CounterCore&) { ++runs; });
    CopyCounter second(&copies);
    handler->callInContext([payload = std::move(second), &runs] { ++runs; });
    // A query runs behind both.
    EXPECT_EQ(runtime.query<int>([&](CounterCore&) { return runs.load(); }), 2);
    EXPECT_EQ(copies.load(), 0);
    runtime.stop();
}

namespace {

// A core that belongs to the thread that made it (as a script engine does),
// with work that ends only when asked to.
class ThreadBoundCore {
public:
    explicit ThreadBoundCore(std::atomic<pid_t>* destroyedOn) : madeOn(::gettid()), destroyedOn(destroyedOn) {}
    ~ThreadBoundCore() { *destroyedOn = ::gettid(); }

    // Spins on the loop until the flag is set from another thread.
    static void until(std::atomic<bool> const& flag) {
        while (!flag) std::this_thread::yield();
    }

    pid_t const madeOn;
    std::atomic<bool> runsEnded{false};
    std::atomic<bool> lastStepsEnded{false};
    std::atomic<pid_t> lastStepsOn{0};

private:
    std::atomic<pid_t>* destroyedOn;
};

}  // namespace

// Made, ended and destroyed on its loop's thread; the stop asks work that
// holds the loop to end, and last steps that outlast the wait to end, on
// the stopping thread. Run under ThreadSanitizer too.
TEST(ServiceRuntime, ACoreOfItsLoopsThreadIsMadeEndedAndDestroyedThereWithinABoundedWait) {
    std::atomic<pid_t> destroyedOn{0};
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{"bound"});
    auto const loopThread = handler->callInContextReturn<pid_t>([] { return ::gettid(); });
    ServiceRuntime<ThreadBoundCore> runtime;
    ASSERT_TRUE(runtime.startOnLoop(handler, [&] { return std::make_unique<ThreadBoundCore>(&destroyedOn); }));
    EXPECT_EQ(runtime.query<pid_t>([](ThreadBoundCore& core) { return core.madeOn; }), loopThread);

    // A run that holds the loop until the stop asks it to end.
    runtime.post([](ThreadBoundCore& core) { ThreadBoundCore::until(core.runsEnded); });
    std::vector<std::string> steps;
    ServiceShutdown<ThreadBoundCore> shutdown;
    shutdown.onLoop = [](ThreadBoundCore& core) {
        core.lastStepsOn = ::gettid();
        ThreadBoundCore::until(core.lastStepsEnded);
    };
    shutdown.wait = std::chrono::milliseconds(200);
    shutdown.busyWait = std::chrono::milliseconds(20);
    shutdown.loopBusy = [&](ThreadBoundCore& core) {
        steps.push_back("busy");
        core.runsEnded = true;
    };
    shutdown.overdue = [&](ThreadBoundCore& core) {
        steps.push_back(core.lastStepsOn == loopThread ? "overdue on the loop" : "overdue elsewhere");
        core.lastStepsEnded = true;
    };
    runtime.stop(shutdown);

    EXPECT_EQ(steps, (std::vector<std::string>{"busy", "overdue on the loop"}));
    EXPECT_EQ(destroyedOn, loopThread);
    EXPECT_FALSE(runtime.started());
    EXPECT_TRUE(handler->stopped());
    runtime.stop(shutdown);

    // A core that cannot be built leaves the service stopped.
    auto refused = std::make_shared<ServiceAsioHandler>(ServiceName{"refused"});
    EXPECT_FALSE(runtime.startOnLoop(refused, [] { return std::unique_ptr<ThreadBoundCore>(); }));
    EXPECT_FALSE(runtime.started());
    EXPECT_TRUE(refused->stopped());
}

// Earlier work that no stop can end (a blocking call) holds the loop past
// the whole wait: the last steps still run, and their wait counts from
// their own begin. Last steps that end in time are not overdue; endless
// ones are, and no sooner than the wait after they began.
TEST(ServiceRuntime, TheWaitForTheLastStepsCountsFromTheirBegin) {
    using Clock = std::chrono::steady_clock;
    constexpr auto wait = std::chrono::milliseconds(200);
    for (bool const endless : {false, true}) {
        SCOPED_TRACE(endless ? "endless last steps" : "last steps that end");
        std::atomic<pid_t> destroyedOn{0};
        auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{"late"});
        auto const loopThread = handler->callInContextReturn<pid_t>([] { return ::gettid(); });
        ServiceRuntime<ThreadBoundCore> runtime;
        ASSERT_TRUE(runtime.startOnLoop(handler, [&] { return std::make_unique<ThreadBoundCore>(&destroyedOn); }));
        // The time passing is the point here: the loop is held for it.
        // The last steps begin after this work ends, on the same thread: its
        // end is no later than their begin as the runtime counts it.
        std::atomic<Clock::rep> begunAt{0};
        runtime.post([wait, &begunAt](ThreadBoundCore&) {
            std::this_thread::sleep_for(3 * wait);
            begunAt = Clock::now().time_since_epoch().count();
        });

        std::atomic<pid_t> ranOn{0};
        Clock::time_point overdueAt{};
        std::vector<std::string> steps;
        ServiceShutdown<ThreadBoundCore> shutdown;
        shutdown.onLoop = [&ranOn, endless](ThreadBoundCore& core) {
            ranOn = ::gettid();
            if (endless) ThreadBoundCore::until(core.lastStepsEnded);
        };
        shutdown.wait = wait;
        shutdown.busyWait = std::chrono::milliseconds(20);
        shutdown.loopBusy = [&steps](ThreadBoundCore&) { steps.push_back("busy"); };
        shutdown.overdue = [&steps, &overdueAt](ThreadBoundCore& core) {
            overdueAt = Clock::now();
            steps.push_back("overdue");
            core.lastStepsEnded = true;
        };
        runtime.stop(shutdown);

        EXPECT_EQ(steps, endless ? (std::vector<std::string>{"busy", "overdue"}) : (std::vector<std::string>{"busy"}));
        EXPECT_EQ(ranOn, loopThread) << "the last steps ran, on the loop";
        EXPECT_EQ(destroyedOn, loopThread);
        if (endless) {
            EXPECT_GE(overdueAt - Clock::time_point(Clock::duration(begunAt.load())), wait);
        }
    }
}

namespace {

// A core that notes where it is destroyed, and whether its loop had been
// stopped by then.
class WatchedCore {
public:
    struct Seen {
        std::atomic<pid_t> destroyedOn{0};
        std::atomic<bool> loopStoppedFirst{false};
    };
    WatchedCore(ServiceAsioHandler const& loop, Seen& seen) : loop(loop), seen(seen) {}
    ~WatchedCore() {
        seen.loopStoppedFirst = loop.stopped();
        seen.destroyedOn = ::gettid();
    }
    WatchedCore(WatchedCore const&) = delete;
    WatchedCore& operator=(WatchedCore const&) = delete;

private:
    ServiceAsioHandler const& loop;
    Seen& seen;
};

}  // namespace

// A stop that cannot go on as meant: its wait for its loop is asked from a
// loop whose queries are ended (the program stops while a project switch on
// the "system" loop stops the service), or a step of the shutdown throws.
// The core is destroyed on its loop's thread, or once that loop has ended:
// never while the loop may still run work that holds a pointer to it.
TEST(ServiceRuntime, AStopThatFailsOnItsWayDestroysTheCoreOnlyOnItsLoopOrAfterIt) {
    struct Case {
        char const* what;
        bool askedFromAnEndedLoop;
        bool busyThrows;
        bool overdueThrows;
        char const* failure;
    };
    Case const cases[] = {
        {"asked from a loop whose queries are ended", true, false, false, ""},
        {"its step for a busy loop throws", false, true, false, "busy"},
        {"its step for overdue last steps throws", false, false, true, "overdue"},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.what);
        auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{"bound"});
        auto const loopThread = handler->callInContextReturn<pid_t>([] { return ::gettid(); });
        WatchedCore::Seen seen;
        ServiceRuntime<WatchedCore> runtime;
        runtime.start(handler, std::make_unique<WatchedCore>(*handler, seen));

        std::atomic<bool> letGo{false};
        auto const holdUntilLetGo = [&letGo](WatchedCore&) {
            while (!letGo) std::this_thread::yield();
        };
        if (each.busyThrows) runtime.post(holdUntilLetGo);
        ServiceShutdown<WatchedCore> shutdown;
        shutdown.onLoop = [&](WatchedCore& core) {
            if (each.overdueThrows) holdUntilLetGo(core);
        };
        shutdown.wait = std::chrono::milliseconds(20);
        shutdown.busyWait = std::chrono::milliseconds(10);
        // A loaded machine may reach either moment in any case: only the
        // one that holds the loop lets it go.
        shutdown.loopBusy = [&](WatchedCore&) {
            if (!each.busyThrows) return;
            letGo = true;
            throw std::runtime_error("busy");
        };
        shutdown.overdue = [&](WatchedCore&) {
            if (!each.overdueThrows) return;
            letGo = true;
            throw std::runtime_error("overdue");
        };

        std::string failure;
        auto const stop = [&] {
            try {
                runtime.stop(shutdown);
            } catch (std::exception const& error) {
                failure = error.what();
            }
            return true;
        };
        if (each.askedFromAnEndedLoop) {
            ServiceAsioHandler system(ServiceName{"system"});
            system.endQueries();
            system.callInContextReturn<bool>(stop);
        } else {
            stop();
        }

        EXPECT_EQ(failure, each.failure);
        EXPECT_TRUE(seen.destroyedOn == loopThread || seen.loopStoppedFirst)
            << "destroyed off its loop while the loop ran";
        if (each.askedFromAnEndedLoop) {
            EXPECT_EQ(seen.destroyedOn, loopThread);
        }
        EXPECT_TRUE(handler->stopped());
        EXPECT_FALSE(runtime.started());
    }
}

namespace {

// A core that keeps every value handed to it.
class ListCore {
public:
    std::vector<int> taken;
};

}  // namespace

// Whole lists sent while the loop is held: a list not yet taken gives way to
// the newer one, and the loop takes only the newest, once.
TEST(ServiceRuntime, ANewerValueTakesThePlaceOfOneTheLoopHasNotTaken) {
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{"newest"});
    NewestWaiting<std::shared_ptr<int const>> waiting;
    ServiceRuntime<ListCore> runtime;
    runtime.start(handler, std::make_unique<ListCore>());
    auto const keep = [](ListCore& core, std::shared_ptr<int const> value) { core.taken.push_back(*value); };

    std::atomic<bool> held{false};
    std::atomic<bool> letGo{false};
    runtime.post([&](ListCore&) {
        held = true;
        while (!letGo) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    std::vector<std::weak_ptr<int const>> sent;
    for (int i = 1; i <= 100; ++i) {
        auto value = std::make_shared<int const>(i);
        sent.push_back(value);
        runtime.postNewest(waiting, std::move(value), keep);
    }
    std::size_t kept = 0;
    for (auto const& value : sent) kept += value.expired() ? 0 : 1;
    EXPECT_EQ(kept, 1u);
    EXPECT_FALSE(sent.back().expired());
    letGo = true;
    EXPECT_EQ(runtime.query<std::vector<int>>([](ListCore& core) { return core.taken; }), std::vector<int>{100});
    EXPECT_FALSE(waiting.holds());

    // Once taken, the next value is asked for again.
    runtime.postNewest(waiting, std::make_shared<int const>(101), keep);
    EXPECT_EQ(runtime.query<std::vector<int>>([](ListCore& core) { return core.taken; }), (std::vector<int>{100, 101}));
    runtime.stop();
}

// A take queued on a loop that stopped before running it is asked for again
// on the next start; a service that is not running takes nothing.
TEST(ServiceRuntime, TheNewestValueIsAskedForAgainAfterARestart) {
    NewestWaiting<std::shared_ptr<int const>> waiting;
    ServiceRuntime<ListCore> runtime;
    auto const keep = [](ListCore& core, std::shared_ptr<int const> value) { core.taken.push_back(*value); };
    auto const taken = [&] { return runtime.query<std::vector<int>>([](ListCore& core) { return core.taken; }); };

    runtime.postNewest(waiting, std::make_shared<int const>(1), keep);
    EXPECT_FALSE(waiting.holds());

    auto first = std::make_shared<ServiceAsioHandler>(ServiceName{"newest"});
    runtime.start(first, std::make_unique<ListCore>());
    // Stopped under the runtime, as the process's end does: the take it is
    // handed is dropped.
    first->stop();
    runtime.postNewest(waiting, std::make_shared<int const>(2), keep);
    EXPECT_TRUE(waiting.holds());

    runtime.start(std::make_shared<ServiceAsioHandler>(ServiceName{"newest"}), std::make_unique<ListCore>());
    runtime.postNewest(waiting, std::make_shared<int const>(3), keep);
    EXPECT_EQ(taken(), std::vector<int>{3});
    runtime.stop();
}
