// The program's stop requested while a project step (a switch, the running
// project's deletion) stops the services on the "system" loop: the host as
// the program composes it, with services whose stops wait for their loops
// as the scripter's and the data logger's do.
#include "ostrel/core/ServiceRuntime.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::SystemService::Testing;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::LogCapture;
using namespace std::chrono_literals;

namespace {

using RootService = OstrelIot::SystemService::SystemService;

// A service whose stop runs last steps on its loop, as the scripter runs
// its shutdown scripts: they read a value of another loop (a tag of the
// tag cache) once the test lets them go on.
class LastStepsService : public NamedService {
public:
    LastStepsService(std::string const& name, ServiceAsioHandler& valueLoop)
        : NamedService(name, {}), valueLoop(valueLoop) {}

    void start(ConfigurationMap const&) override {
        spdlog::info("test: start {}", serviceName());
        auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
        runtime.startOnLoop(handler, [this] {
            loopThread = ::gettid();
            return std::make_unique<Core>(*this);
        });
    }
    void stop() override {
        spdlog::info("test: stop {}", serviceName());
        ServiceShutdown<Core> shutdown;
        shutdown.onLoop = [this](Core&) { lastSteps(); };
        // Far beyond what the test holds them: their reads are not ended by
        // the stop's own wait here.
        shutdown.wait = 120s;
        shutdown.busyWait = 120s;
        runtime.stop(shutdown);
    }
    bool started() const override { return runtime.started(); }

    bool waitUntilLastStepsBegin() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [this] { return lastStepsBegun; });
    }
    void releaseLastSteps() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::string lastStepsRead() const {
        std::lock_guard lock(mutex);
        return read;
    }
    pid_t coreDestroyedOn() const { return destroyedOn; }
    pid_t ownThread() const { return loopThread; }

private:
    struct Core {
        LastStepsService& service;
        explicit Core(LastStepsService& service) : service(service) {}
        ~Core() { service.destroyedOn = ::gettid(); }
    };

    void lastSteps() {
        {
            std::unique_lock lock(mutex);
            lastStepsBegun = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        }
        std::string seen;
        try {
            seen = valueLoop.callInContextReturn<int>([] { return 1; }) == 1 ? "answered" : "empty";
        } catch (QueryEnded const& ended) {
            seen = ended.what();
        }
        std::lock_guard lock(mutex);
        read = seen;
    }

    ServiceAsioHandler& valueLoop;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool lastStepsBegun = false;
    bool released = false;
    std::string read;
    std::atomic<pid_t> loopThread{0};
    std::atomic<pid_t> destroyedOn{0};
    ServiceRuntime<Core> runtime;
};

// A service whose stop first lets its loop take what waits there, as the
// data logger's and the web servers' stops do.
class FlushingService : public NamedService {
public:
    explicit FlushingService(std::string const& name) : NamedService(name, {}) {}

    void start(ConfigurationMap const&) override {
        spdlog::info("test: start {}", serviceName());
        runtime.start(std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()}), std::make_unique<int>(0));
    }
    void stop() override {
        spdlog::info("test: stop {}", serviceName());
        runtime.query<bool>([this](int&) { return flushed = true; });
        runtime.stop();
    }
    bool started() const override { return runtime.started(); }

    std::atomic<bool> flushed{false};

private:
    ServiceRuntime<int> runtime;
};

}  // namespace

// The step's stops run whole: the last steps' read is answered, the core
// is destroyed on its own loop, the stop that asks its loop first is not
// cut off; and nothing starts again. Run under ThreadSanitizer too.
TEST(StopDuringProjectStep, TheStepsServicesStopWholeAndNoneStartsAgain) {
    struct Case {
        char const* what;
        std::function<void(IProjectUpdatedHandler&)> step;
    };
    auto const ignore = [](ProjectStepOutcome const&) {};
    Case const cases[] = {
        {"a project switch", [&](IProjectUpdatedHandler& projects) { projects.onNewProject("P", ignore); }},
        {"the running project's deletion",
         [&](IProjectUpdatedHandler& projects) { projects.onDeleteProject("P", ignore); }},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.what);
        HostFolders folders;
        LogCapture log;
        ServiceAsioHandler valueLoop(ServiceName{"tag-cache"});
        auto tagCache = std::make_shared<TestService>("tag-cache");
        auto streamer = std::make_shared<TestProjectStreamer>();
        auto logger = std::make_shared<FlushingService>("data-logger");
        auto scripter = std::make_shared<LastStepsService>("scripter", valueLoop);
        auto host = composeHost(
            std::make_shared<ServiceAsioHandler>(ServiceName{"system"}),
            std::make_unique<ListLoader>(std::vector<std::shared_ptr<IService>>{tagCache, streamer, logger, scripter}));
        auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });
        struct StopAtTheEnd {
            RootService& host;
            LastStepsService& scripter;
            ~StopAtTheEnd() {
                host.stop();
                scripter.releaseLastSteps();
            }
        } stopAtTheEnd{*host.systemService, *scripter};
        ASSERT_TRUE(log.waitFor("system: Started service scripter")) << log.dump();

        each.step(*host.broker->getProjectUpdatedHandler());
        ASSERT_TRUE(scripter->waitUntilLastStepsBegin()) << log.dump();
        host.systemService->stop();
        // The program's stop has ended every loop's waits once it stops the
        // "system" loop, which then waits for the step.
        ASSERT_TRUE(eventually([&] { return host.systemLoop->stopped(); }, 60s));
        scripter->releaseLastSteps();
        ASSERT_EQ(running.wait_for(60s), std::future_status::ready) << log.dump();

        EXPECT_EQ(scripter->lastStepsRead(), "answered");
        EXPECT_EQ(scripter->coreDestroyedOn(), scripter->ownThread()) << "the core was destroyed off its loop";
        EXPECT_TRUE(logger->flushed) << "the data logger's stop was cut off";
        EXPECT_FALSE(log.contains("Couldn't stop service")) << log.dump();
        EXPECT_FALSE(log.contains("Couldn't start service")) << log.dump();
        EXPECT_TRUE(log.contains("system: The services are not started again: the program stops")) << log.dump();
        auto const lines = log.texts();
        auto const stopAt = std::find(lines.begin(), lines.end(), "system: Will stop services");
        EXPECT_EQ(std::count_if(stopAt, lines.end(), [](auto const& text) { return text.starts_with("test: start"); }),
                  0)
            << log.dump();
        for (IService const* service :
             std::initializer_list<IService const*>{tagCache.get(), streamer.get(), logger.get(), scripter.get()}) {
            EXPECT_FALSE(service->started()) << service->serviceName();
        }
    }
}
